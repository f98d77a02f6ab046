#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tickwell::server::http {

// Every byte that one server holds on behalf of its clients, across all connections, against
// one limit: a message from its first byte until its handling has ended, and a frame from its
// hand-over to a connection's sender until it has been written or dropped. Server loop only.
//
// A frame handed to several connections (a broadcast) is one buffer: its bytes count once in
// the total, for as long as any of them holds it. Each connection's own account counts the
// whole frame for every place it holds in one, since letting that connection go is what lets
// go of the frame.
//
// When a hold would take the total past the limit, the connection that holds the most is the
// one that goes: if another connection holds more than the asking one would, that other one
// is told to close (and counts as gone from then on), and so on until the hold fits. Only when
// the asking connection would hold the most is its hold refused. So a few large holders
// never lock out the connections that hold little: their small messages and the server's
// small frames to them always find room.
//
// The allocator keeps freed memory for later use, so a flood would leave the process as big
// as at its peak: once the total has fallen to a quarter of its peak, after a peak of at
// least MEMORY_RETURN_PEAK_BYTES, the freed memory is given back to the system.
class ClientMemoryBudget : public std::enable_shared_from_this<ClientMemoryBudget> {
public:
    explicit ClientMemoryBudget(std::size_t limit) : _limit(limit) {}

    class Share;

    // What one connection holds, its messages and its places in frames together.
    class Holder : public std::enable_shared_from_this<Holder> {
    public:
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // Called at most once, on the server loop, when the budget is full and this
        // connection holds the most: it must close, and its later holds are refused.
        void on_evict(std::function<void()> evict) { _evict = std::move(evict); }

        // A share for one message, holding nothing yet.
        Share share();

        // One more place of this connection in `frame`: `entry_bytes` of its own, and the
        // frame's bytes when no other place holds them yet. Nothing when that would pass the
        // limit and this connection would hold the most, unless `regardless`.
        std::optional<Share> hold_frame(const std::string& frame, std::size_t entry_bytes,
                                        bool regardless);

    private:
        friend class ClientMemoryBudget;
        explicit Holder(std::shared_ptr<ClientMemoryBudget> budget) : _budget(std::move(budget)) {}

        std::shared_ptr<ClientMemoryBudget> _budget;
        std::size_t _bytes = 0;  // its messages, and the whole of every frame it holds a place in
        bool _evicted = false;
        std::function<void()> _evict;
    };

    // What one message, or one connection's place in a frame, holds; given back when it is
    // destroyed.
    class Share {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        ~Share();

        // Holds `bytes` in all, instead of what it held before; false, and nothing more is
        // held, when that would pass the limit and this connection would hold the most.
        bool hold(std::size_t bytes);

    private:
        friend class ClientMemoryBudget;
        explicit Share(std::shared_ptr<Holder> holder) : _holder(std::move(holder)) {}

        std::shared_ptr<Holder> _holder;
        std::size_t _bytes = 0;               // in the total
        std::size_t _own = 0;                 // in its connection's account
        const std::string* _frame = nullptr;  // the buffer this share holds a place in
    };

    // A new connection's account.
    std::shared_ptr<Holder> holder();

private:
    struct Holders {
        std::size_t places = 0;
        std::size_t bytes = 0;
    };

    // Makes room for `added` more bytes in the total, which the holder's own account grows by
    // `grown`: closes the connections that hold more than the holder would, the one that
    // holds the most first, until it fits. Whether the hold may go ahead.
    bool _admit(Holder& holder, std::size_t added, std::size_t grown, bool regardless);
    void _evict(Holder& holder);
    // The holder's account grows or shrinks; so does what closing connections still hold.
    void _credit(Holder& holder, std::size_t bytes);
    void _debit(Holder& holder, std::size_t bytes);
    void _take(std::size_t bytes);
    void _give_back(std::size_t bytes);
    void _leave_frame(const std::string* frame);

    const std::size_t _limit;
    std::size_t _held = 0;
    // What the connections told to close still hold: it is on its way back.
    std::size_t _leaving = 0;
    std::size_t _peak = 0;  // the most held at once since memory was last given back
    std::unordered_map<const std::string*, Holders> _frames;  // buffers held by any place
    std::unordered_set<Holder*> _holders;
};

}  // namespace tickwell::server::http
