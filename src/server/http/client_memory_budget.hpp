#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tickwell::server::http {

// Every byte that one server holds on behalf of its clients, across all connections, against
// one limit: a message from its first byte until its handling has ended, and a frame from its
// hand-over to a connection's sender until it has been written or dropped. Server loop only.
//
// A frame handed to several connections (a broadcast) is one buffer: its bytes count once, for
// as long as any of them holds it, and each connection's place in it counts on its own.
//
// The allocator keeps freed memory for later use, so a flood would leave the process as big
// as at its peak: once nothing is held any more after at least RETURN_AFTER_BYTES had been
// held at once, the freed memory is given back to the system.
class ClientMemoryBudget : public std::enable_shared_from_this<ClientMemoryBudget> {
public:
    static constexpr std::size_t RETURN_AFTER_BYTES = 8u << 20;

    explicit ClientMemoryBudget(std::size_t limit) : _limit(limit) {}

    // What one message, or one connection's place in a frame, holds; given back when it is
    // destroyed.
    class Share {
    public:
        explicit Share(std::shared_ptr<ClientMemoryBudget> budget);
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        ~Share();

        // Holds `bytes` in all, instead of what it held before; false, and nothing more is
        // held, when the total would then pass the limit.
        bool hold(std::size_t bytes);

    private:
        friend class ClientMemoryBudget;
        std::shared_ptr<ClientMemoryBudget> _budget;
        std::size_t _bytes = 0;
        const std::string* _frame = nullptr;  // the buffer this share holds a place in
    };

    // One more connection's place in `frame`: `entry_bytes` of its own, and the frame's bytes
    // when no other place holds them yet. Nothing when that would take the total past the
    // limit, unless `regardless`.
    std::optional<Share> hold_frame(const std::string& frame, std::size_t entry_bytes,
                                    bool regardless);

private:
    struct Holders {
        std::size_t places = 0;
        std::size_t bytes = 0;
    };

    void _take(std::size_t bytes);
    void _give_back(std::size_t bytes);
    void _leave_frame(const std::string* frame);

    const std::size_t _limit;
    std::size_t _held = 0;
    std::size_t _peak = 0;  // the most held at once since memory was last given back
    std::unordered_map<const std::string*, Holders> _frames;  // buffers held by any place
};

}  // namespace tickwell::server::http
