#include "tws/tws_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tickwell::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A workstation that accepts the connection and then reads nothing: once the socket's buffers
// are full, a write never completes. The connection ends with a reason instead of holding
// every later message (and the time limits of their requests) in its queue.
TEST(TwsConnection, AWriteThePeerNeverTakesEndsTheConnection) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    silent.async_accept(peer, [](boost::system::error_code) {});

    auto connection = std::make_shared<TwsConnection>(
        io.get_executor(), PacingOptions{1'000'000, std::chrono::seconds(1)}, 300ms);
    std::optional<std::string> ended;
    asio::co_spawn(io, connection->open("127.0.0.1", silent.local_endpoint().port(), "API"),
                   [&](std::exception_ptr error) {
                       ASSERT_FALSE(error);
                       connection->start([](const auto&) {},
                                         [&](const std::string& reason) { ended = reason; });
                       // Far more than loopback buffers hold.
                       const std::string payload(64 * 1024, 'x');
                       for (int i = 0; i < 1000; ++i) connection->send(payload);
                   });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < give_up) io.run_for(50ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "TWS/IB Gateway took nothing that was sent for 0.3 s");
}

}  // namespace
}  // namespace tickwell::tws
