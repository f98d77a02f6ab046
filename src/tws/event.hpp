#pragma once

#include "common/errors.hpp"
#include "tws/logger.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tickwell::tws {

// A list of handlers called synchronously, in the order they were attached. A handler may
// detach itself or any other handler during a dispatch, and the event's owner may even be
// destroyed meanwhile: the dispatch works on its own copy of the list and skips handlers
// detached since it began. A handler that throws is logged and the next one is called.
template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using HandlerId = std::uint64_t;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Attaches a handler; the id detaches it again.
    HandlerId connect(Handler handler) {
        auto slot = std::make_shared<Slot>(Slot{_next_id++, std::move(handler), true});
        _slots.push_back(slot);
        return slot->id;
    }

    void disconnect(HandlerId id) {
        for (auto it = _slots.begin(); it != _slots.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->attached = false;
                _slots.erase(it);
                return;
            }
        }
    }

    // Calls every attached handler. Uses nothing of `this` after taking the copy.
    void emit(Args... args) const {
        const auto slots = _slots;
        for (const auto& slot : slots) {
            if (!slot->attached) continue;
            try {
                slot->fn(args...);
            } catch (...) {
                logger().exception(std::current_exception(), "Event handler failed");
            }
        }
    }

private:
    friend struct EventTestAccess;

    struct Slot {
        HandlerId id;
        Handler fn;
        bool attached;
    };

    std::vector<std::shared_ptr<Slot>> _slots;
    HandlerId _next_id = 1;
};

}  // namespace tickwell::tws
