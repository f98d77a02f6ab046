#pragma once

#include "common/event_loop.hpp"

#include <future>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tickwell::testing {

// Returns once each open loop in `loops` has finished the steps queued on it before the call.
inline void let_loops_settle(std::initializer_list<std::shared_ptr<EventLoop>> loops) {
    std::vector<std::future<void>> settled;
    for (const auto& loop : loops) {
        auto step = std::make_shared<std::promise<void>>();
        settled.push_back(step->get_future());
        if (!loop->try_post([step] { step->set_value(); })) settled.pop_back();
    }
    for (auto& step : settled) step.wait();
}

// The value or the error of `outcome`, once it is ready and `loops` have settled.
//
// The loops that carried an error to the test keep copies of the exception until the steps
// that handed it on have ended, and whoever lets go of the last copy frees it. The C++ runtime
// counts the copies out of ThreadSanitizer's sight: a loop that freed an error after the test
// had read its text would be reported as racing with the test. Taken here, the loops have let
// go of theirs before the test reads it.
template <class T>
T settled_outcome(std::future<T>& outcome,
                  std::initializer_list<std::shared_ptr<EventLoop>> loops) {
    outcome.wait();
    let_loops_settle(loops);
    return outcome.get();
}

}  // namespace tickwell::testing
