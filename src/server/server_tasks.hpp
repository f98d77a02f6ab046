#pragma once

#include "common/shared_outcome.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

namespace tickwell::server {

// The tasks that the server starts on its loop and that belong to no connection, so that no
// caller's cancellation cuts them short (the releases at the provider): each runs until it
// ends by itself or a stop cancels it. A stop cancels every task and returns once each has
// ended, those started meanwhile included, so that none outlives the loop it runs on. Server
// loop only.
class ServerTasks {
public:
    // Starts `task` on `executor` and returns its end, which completes once the task has
    // ended, whatever ended it; a failure other than a cancellation is logged as one of
    // `name` (a string literal).
    std::shared_ptr<SharedOutcome> spawn(const boost::asio::any_io_executor& executor,
                                         boost::asio::awaitable<void> task, std::string_view name);

    // Cancels every task and returns once none is under way.
    boost::asio::awaitable<void> stop();

    bool empty() const noexcept { return _running.empty(); }

private:
    struct Task {
        boost::asio::cancellation_signal cancel;
        std::shared_ptr<SharedOutcome> ended;
    };

    std::map<std::uint64_t, std::shared_ptr<Task>> _running;
    std::uint64_t _last_id = 0;
};

}  // namespace tickwell::server
