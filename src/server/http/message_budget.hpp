#pragma once

#include <cstddef>
#include <memory>

namespace tickwell::server::http {

// The bytes that unfinished client messages hold across every connection of one server,
// against one limit. Server loop only.
//
// The allocator keeps freed memory for later use, so a flood of large messages would leave
// the process as big as at its peak: once nothing is held any more after at least
// RETURN_AFTER_BYTES had been held at once, the freed memory is given back to the system.
class MessageBudget {
public:
    static constexpr std::size_t RETURN_AFTER_BYTES = 8u << 20;

    explicit MessageBudget(std::size_t limit) : _limit(limit) {}

    // What one message holds; given back when it is destroyed.
    class Share {
    public:
        explicit Share(std::shared_ptr<MessageBudget> budget);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Holds `bytes` in all, instead of what it held before; false, and nothing more is
        // held, when the total of every share would then pass the limit.
        bool hold(std::size_t bytes);

    private:
        std::shared_ptr<MessageBudget> _budget;
        std::size_t _bytes = 0;
    };

private:
    void _give_back(std::size_t bytes);

    const std::size_t _limit;
    std::size_t _held = 0;
    std::size_t _peak = 0;  // the most held at once since memory was last given back
};

}  // namespace tickwell::server::http
