#include "server/http/message_turns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickwell::server::http {
namespace {

namespace asio = boost::asio;

// Each large message's handling posts a small piece of other work when its turn comes: that
// work runs before the next large message's turn, not after all of them.
TEST(MessageTurns, EachTurnLetsWhatWasReadyRunBeforeTheNext) {
    asio::io_context context;
    const auto turns = std::make_shared<MessageTurns>(context.get_executor());
    std::vector<std::string> order;
    for (const std::string name : {"first", "second", "third"}) {
        asio::co_spawn(
            context,
            [&, name]() -> asio::awaitable<void> {
                co_await turns->take();
                order.push_back(name);
                asio::post(context, [&, name] { order.push_back("after " + name); });
            },
            asio::detached);
    }
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "after first", "second", "after second",
                                               "third", "after third"}));
}

}  // namespace
}  // namespace tickwell::server::http
