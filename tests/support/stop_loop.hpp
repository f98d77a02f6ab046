#pragma once

#include "common/event_loop.hpp"

#include <future>
#include <memory>

namespace tickwell::testing {

// Closes `loop` from inside it and returns once it has stopped, so that no handler of it is
// running or will run afterwards (the objects its work uses may then be destroyed).
inline void stop_loop(const std::shared_ptr<EventLoop>& loop) {
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    if (!loop->try_post([loop, stopped]() {
            loop->close();
            stopped->set_value();
        })) {
        return;
    }
    done.wait();
}

}  // namespace tickwell::testing
