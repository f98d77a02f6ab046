#pragma once

#include "tws/event.hpp"

#include <cstddef>

namespace tickwell::tws {

// What tests do to an event besides attaching, detaching and emitting.
struct EventTestAccess {
    template <class... Args>
    static void disconnect_all(Event<Args...>& event) {
        for (auto& slot : event._slots) slot->attached = false;
        event._slots.clear();
    }

    template <class... Args>
    static std::size_t handler_count(const Event<Args...>& event) {
        return event._slots.size();
    }
};

}  // namespace tickwell::tws
