/*
 * Checks that an event copes with handlers that detach others, throw, or destroy it while it is
 * being emitted. Handlers note their calls in locals, which the test reads once emit() has
 * returned.
 */
#include "tws/event.hpp"
#include "support/event_test_access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tickwell::tws {
namespace {

TEST(Event, HandlersMayDetachDuringDispatchAndFailuresDoNotStopIt) {
    Event<int> event;
    std::vector<std::string> calls;
    Event<int>::HandlerId second = 0;
    const auto first = event.connect([&](int v) {
        calls.push_back("first " + std::to_string(v));
        EventTestAccess::disconnect_all(event);  // detaches everyone, itself included
    });
    second = event.connect([&](int) { calls.push_back("second"); });
    // The first handler detaches the second before its turn, so the second is skipped.
    event.emit(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1"}));
    EXPECT_EQ(EventTestAccess::handler_count(event), 0u);

    event.connect([&](int) { throw std::runtime_error("boom"); });
    const auto third = event.connect([&](int v) { calls.push_back("third " + std::to_string(v)); });
    // "third 2" shows that the exception neither leaves emit() nor ends the round.
    event.emit(2);
    event.disconnect(third);
    event.disconnect(first);  // long gone: no effect
    event.disconnect(second);
    event.emit(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "third 2"}));
}

TEST(Event, OwnerMayBeDestroyedDuringDispatch) {
    auto owner = std::make_unique<Event<>>();
    int after = 0;
    // Frees the event while its own emit() is still on the stack.
    owner->connect([&] { owner.reset(); });
    owner->connect([&] { ++after; });  // still called: it was attached when dispatch began
    owner->emit();
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace tickwell::tws
