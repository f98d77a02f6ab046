/*
 * Limits log lines to a number per second and reports how many were held back. admit() counts
 * under the mutex of State, then reports or starts a timer with the mutex released. The count of a
 * finished second is taken either by the next admit() or by the timer's coroutine; whichever comes
 * first swaps it for zero, so it is reported once. The coroutine shares ownership of State and so
 * may outlast the LineRate.
 */
#include "common/log_rate.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

namespace tickwell::log {

namespace asio = boost::asio;

struct LineRate::State {
    State(std::size_t bound, Report reporter, std::shared_ptr<const Clock> time)
        : per_second(bound), report(std::move(reporter)), clock(std::move(time)) {}

    // The count of the second numbered `second_number` if it is still the current one, which
    // then ends here: a timer that fires a moment early never lets a second report twice.
    std::uint64_t take_count_of(std::uint64_t second_number) {
        std::lock_guard lock(mutex);
        // A different number means that admit() has started a new second and already taken the old
        // count.
        if (second_number != second) return 0;
        // Ends the second now if the timer was early. With an end of 11.0 and a timer at 10.9998,
        // a line at 10.9999 starts a new second and cannot add to the one just reported.
        second_end = std::min(second_end, clock->monotonic_seconds());
        return std::exchange(not_logged, 0);
    }

    const std::size_t per_second;
    const Report report;
    const std::shared_ptr<const Clock> clock;

    std::mutex mutex;
    // Minus infinity makes the first admit() start a second whatever the clock reads.
    double second_end = -std::numeric_limits<double>::infinity();
    std::uint64_t second = 0;  // counts the seconds started
    std::size_t logged = 0;
    std::uint64_t not_logged = 0;
};

LineRate::LineRate(std::size_t per_second, Report report, std::shared_ptr<const Clock> clock)
    : _state(std::make_shared<State>(per_second, std::move(report), std::move(clock))) {}

LineRate client_lines(Logger& logger, Level level, std::string kind,
                      std::shared_ptr<const Clock> clock) {
    return LineRate(
        limits::CLIENT_LINES_PER_SECOND,
        [&logger, level, kind = std::move(kind)](std::uint64_t count) {
            constexpr std::size_t bound = limits::CLIENT_LINES_PER_SECOND;
            if (level == Level::Warning) {
                logger.warning("{} {} lines were not logged (more than {} a second)", count, kind,
                               bound);
            } else {
                logger.info("{} {} lines were not logged (more than {} a second)", count, kind,
                            bound);
            }
        },
        std::move(clock));
}

bool LineRate::admit() {
    State& state = *_state;
    std::uint64_t due = 0;
    bool first_over = false;
    double left = 0;
    std::uint64_t second = 0;
    bool admitted = false;
    {
        std::lock_guard lock(state.mutex);
        const double now = state.clock->monotonic_seconds();
        if (now >= state.second_end) {
            due = std::exchange(state.not_logged, 0);
            // A second runs from its first line, not from a whole clock second: a line at 10.4
            // opens one that ends at 11.4.
            state.second_end = now + 1;
            state.logged = 0;
            ++state.second;
        }
        admitted = state.logged < state.per_second;
        if (admitted) {
            ++state.logged;
        } else {
            first_over = state.not_logged++ == 0;
            left = state.second_end - now;
            second = state.second;
        }
    }
    // Called after unlocking, since a report that came back to admit() would block on the mutex.
    // It runs before the return, so the count is logged ahead of the caller's line.
    if (due > 0) state.report(due);
    if (first_over) {
        if (const auto loop = EventLoop::current()) {
            const auto delay = std::chrono::ceil<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(left));
            // The count of the second, reported when it ends.
            auto report_at_end = [](std::shared_ptr<State> rate,
                                    std::chrono::steady_clock::duration wait,
                                    std::uint64_t counted) -> asio::awaitable<void> {
                // The coroutine works on its parameters, which live in its own frame. Captures
                // would belong to the lambda object, which is gone once admit() returns.
                asio::steady_timer timer(co_await asio::this_coro::executor, wait);
                boost::system::error_code error;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
                if (const std::uint64_t count = rate->take_count_of(counted)) rate->report(count);
            };
            loop->spawn_if_open([&](const EventLoop::executor_type& executor) {
                asio::co_spawn(executor, report_at_end(_state, delay, second), asio::detached);
            });
        }
    }
    return admitted;
}

}  // namespace tickwell::log
