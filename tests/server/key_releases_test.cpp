#include "server/key_releases.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tickwell::server {
namespace {

namespace asio = boost::asio;
using Kind = KeyReleases::Kind;

// Releases and waits on one io_context, run by the test a step at a time.
class KeyReleasesTest : public ::testing::Test {
protected:
    // A release that, once its turn has come, notes `name` and keeps its turn until finished.
    struct Release {
        explicit Release(asio::io_context& context)
            : finished(context, asio::steady_timer::time_point::max()) {}
        void finish() {
            done = true;
            finished.cancel();
        }

        std::optional<KeyReleases::Turn> turn;
        asio::steady_timer finished;
        bool done = false;
    };

    void start(Release& release, Kind kind, const std::string& key, const std::string& name) {
        release.turn.emplace(releases_.enter(kind, key, context_.get_executor()));
        asio::co_spawn(
            context_,
            [&, name]() -> asio::awaitable<void> {
                co_await release.turn->ready();
                events_.push_back(name);
                boost::system::error_code ignored;
                if (!release.done)
                    co_await release.finished.async_wait(
                        asio::redirect_error(asio::use_awaitable, ignored));
                release.turn.reset();
                events_.push_back("end " + name);
            },
            asio::detached);
    }

    // Notes `name` once no release of the key is under way, or "cancelled" when cancelled.
    void wait(Kind kind, const std::string& key, const std::string& name,
              asio::cancellation_signal* cancel = nullptr) {
        auto waiting = [&, kind, key, name]() -> asio::awaitable<void> {
            try {
                co_await releases_.wait_until_none(kind, key);
                events_.push_back(name);
            } catch (const boost::system::system_error&) {
                events_.push_back(name + " cancelled");
            }
        };
        if (cancel) {
            asio::co_spawn(context_, waiting,
                           asio::bind_cancellation_slot(cancel->slot(), asio::detached));
        } else {
            asio::co_spawn(context_, waiting, asio::detached);
        }
    }

    void settle() {
        context_.restart();
        context_.poll();
    }

    asio::io_context context_;
    KeyReleases releases_;
    std::vector<std::string> events_;
};

// Releases of one key take turns in the order they were started; another key, or the same
// text of another kind, does not wait for them.
TEST_F(KeyReleasesTest, ReleasesOfOneKeyTakeTurnsInTheOrderStarted) {
    Release first(context_), second(context_), other_key(context_), other_kind(context_);
    start(first, Kind::instrument, "AAPL", "first");
    start(second, Kind::instrument, "AAPL", "second");
    start(other_key, Kind::instrument, "MSFT", "other key");
    start(other_kind, Kind::account, "AAPL", "other kind");
    settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"first", "other key", "other kind"}));
    first.finish();
    settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"first", "other key", "other kind", "end first",
                                                 "second"}));
    second.finish();
    other_key.finish();
    other_kind.finish();
    settle();
    EXPECT_TRUE(releases_.empty());
}

// A wait for none waits for every release of its key, those started while it waits included,
// and returns at once when none is under way; a cancelled wait ends at once and leaves the
// releases alone.
TEST_F(KeyReleasesTest, AWaitForNoneOutlastsEveryReleaseOfItsKey) {
    wait(Kind::position, "DU1", "idle");
    settle();
    EXPECT_EQ(events_, std::vector<std::string>{"idle"});
    events_.clear();

    Release first(context_), second(context_);
    asio::cancellation_signal cancel;
    start(first, Kind::position, "DU1", "first");
    wait(Kind::position, "DU1", "waited");
    wait(Kind::position, "DU1", "gave up", &cancel);
    settle();
    start(second, Kind::position, "DU1", "second");
    cancel.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"first", "gave up cancelled"}));
    first.finish();
    settle();
    EXPECT_EQ(events_,
              (std::vector<std::string>{"first", "gave up cancelled", "end first", "second"}));
    second.finish();
    settle();
    EXPECT_EQ(events_.back(), "waited");
    EXPECT_TRUE(releases_.empty());
}

// A release that ends before its turn has come (its task was cancelled) does not give the
// turn to the one after it while an earlier one is still under way.
TEST_F(KeyReleasesTest, AReleaseThatEndsEarlyKeepsTheOrderOfTheOthers) {
    Release first(context_), third(context_);
    start(first, Kind::account, "DU1", "first");
    std::optional<KeyReleases::Turn> second =
        releases_.enter(Kind::account, "DU1", context_.get_executor());
    start(third, Kind::account, "DU1", "third");
    settle();
    second.reset();
    settle();
    EXPECT_EQ(events_, std::vector<std::string>{"first"});
    first.finish();
    third.finish();
    settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"first", "end first", "third", "end third"}));
    EXPECT_TRUE(releases_.empty());
}

}  // namespace
}  // namespace tickwell::server
