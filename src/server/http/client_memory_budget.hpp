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
// one limit: a message from its first byte until its handling has ended, and a WebSocket frame
// or an HTTP reply from its hand-over to a connection until it has been written or dropped.
// Server loop only.
//
// A frame handed to several connections (a broadcast) is one buffer: its bytes count once in
// the total, for as long as any of them holds it.
//
// When a hold would take the total past the limit, a connection goes, chosen by what its
// client sent and has not had handled: the one that holds the most of messages not yet handed
// to their handler (unfinished, or read ahead), if it holds more of them than the asking one
// would. Only when no connection does is the one judged by the most of all it holds chosen: its
// messages at their size, whether handled or not (not by the copies that handling makes of
// them), and the whole of every frame it holds a place in, since letting it go is what lets go
// of the frame; again only if that is more than the asking one would be judged by. The chosen
// connection is told to close, and so on until the hold fits once those told to close have
// gone; when nobody can be chosen, the hold is refused. So connections that hold unfinished
// messages never lock out those whose messages are being handled, nor those that read
// promptly: a message being handed to its handler, a newcomer's greeting and the server's
// small frames find room while anybody holds more, and the work that was started is finished
// before messages not yet started.
//
// What a connection told to close holds counts until it has really been freed: a message does
// not take room that is still in use, it waits for it (Room::coming). A frame or a reply, which
// exists already and cannot wait, is taken once the room it needs is on its way back.
//
// The allocator keeps freed memory for later use, so a flood would leave the process as big
// as at its peak: once the total has fallen to a fraction of its peak, after a large enough
// peak, the freed memory is given back to the system.
class ClientMemoryBudget : public std::enable_shared_from_this<ClientMemoryBudget> {
public:
    struct Limits {
        std::size_t total;
        // Memory goes back to the system once the total has fallen to the peak divided by
        // return_divisor, after a peak of at least return_after_peak.
        std::size_t return_after_peak;
        std::size_t return_divisor;
    };

    explicit ClientMemoryBudget(Limits limits) : _limits(limits) {}

    // What a hold of a message found.
    enum class Room {
        taken,    // it holds what it asked for
        coming,   // connections told to close still hold the room it needs: ask again once
                  // the room callback has run
        refused,  // its connection would be judged by the most, or has been told to close
    };

    class Share;

    // What a connection, or one share of it, counts for.
    struct Account {
        std::size_t held = 0;     // what letting it go gives back, a shared frame whole
        std::size_t pending = 0;  // messages not yet handed to their handler
        std::size_t judged = 0;   // messages at their size, and frames whole
    };

    // What one connection holds, its messages and its places in frames together.
    class Holder : public std::enable_shared_from_this<Holder> {
    public:
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // Called at most once, on the server loop, when the budget is full and this
        // connection is judged by the most: it must close, and its later holds are refused.
        void on_evict(std::function<void()> evict) { _evict = std::move(evict); }
        // Called, on the server loop, when bytes have been given back after a hold of this
        // connection found Room::coming. It may run inside any hold or release: it should
        // only wake whoever waits.
        void on_room(std::function<void()> room) { _room = std::move(room); }

        // A share for one message, holding nothing yet.
        Share share();

        // One more place of this connection in `frame` (a WebSocket frame or an HTTP reply):
        // `entry_bytes` of its own, and the frame's bytes when no other place holds them yet.
        // Nothing when this connection would be judged by the most, unless `regardless`.
        std::optional<Share> hold_frame(const std::string& frame, std::size_t entry_bytes,
                                        bool regardless);

    private:
        friend class ClientMemoryBudget;
        explicit Holder(std::shared_ptr<ClientMemoryBudget> budget) : _budget(std::move(budget)) {}

        std::shared_ptr<ClientMemoryBudget> _budget;
        Account _account;
        bool _evicted = false;
        std::function<void()> _evict;
        std::function<void()> _room;
    };

    // What one message, or one connection's place in a frame, holds; given back when it is
    // destroyed.
    class Share {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        ~Share();

        // Holds a message of `bytes` that has not been handed to its handler, instead of
        // what it held before. Unless the room is taken, nothing more is held.
        Room hold(std::size_t bytes);
        // The message is handed to its handler: from now on it counts `weight` times its size
        // in the total. Unless the room is taken, it stays as it was.
        Room handle(std::size_t weight);

    private:
        friend class ClientMemoryBudget;
        explicit Share(std::shared_ptr<Holder> holder) : _holder(std::move(holder)) {}

        Room _change(std::size_t bytes, Account to);

        std::shared_ptr<Holder> _holder;
        std::size_t _bytes = 0;               // in the total
        Account _account;                     // in its connection's account
        const std::string* _frame = nullptr;  // the buffer this share holds a place in
    };

    // A new connection's account.
    std::shared_ptr<Holder> holder();

private:
    struct Holders {
        std::size_t places = 0;
        std::size_t bytes = 0;
    };

    // Makes room for `added` more bytes in the total, for a holder whose account becomes
    // `after`: tells connections to close, chosen as the class says, until it fits once they
    // have gone.
    Room _admit(Holder& holder, std::size_t added, const Account& after);
    // The connection other than `asking` with the most of `figure` in its account, if that is
    // more than `above`; or null.
    Holder* _most(std::size_t Account::*figure, std::size_t above, const Holder& asking) const;
    void _evict(Holder& holder);
    // What stays held once the connections told to close have gone.
    std::size_t _staying() const noexcept;
    // The holder's account grows or shrinks; so does what closing connections still hold.
    void _credit(Holder& holder, const Account& amounts);
    void _debit(Holder& holder, const Account& amounts);
    void _take(std::size_t bytes);
    void _give_back(std::size_t bytes);
    void _leave_frame(const std::string* frame);

    const Limits _limits;
    std::size_t _total = 0;
    // What the connections told to close still hold: on its way back. A frame that they share
    // with others counts whole in each of them, so this may exceed what really comes back.
    std::size_t _leaving = 0;
    std::size_t _peak = 0;  // the most held at once since memory was last given back
    std::unordered_map<const std::string*, Holders> _frames;  // buffers held by any place
    std::unordered_set<Holder*> _holders;
    // The holders whose last hold found Room::coming.
    std::unordered_set<Holder*> _waiting;
};

}  // namespace tickwell::server::http
