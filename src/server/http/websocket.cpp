/*
 * Carries one WebSocket connection between its handler and its peer. Once the handshake is
 * accepted, one coroutine reads messages ahead into an inbox that receive() empties, and another,
 * started when frames are queued, writes them out in order. A connection ends either through
 * close(), which tries a closing handshake, or through _break_transport(), which drops the socket
 * at once; both wake whoever waits and cancel a handler that did not close the connection itself.
 * After the handler has returned, finish() refuses a handshake that was not accepted or waits for
 * the close to complete. The shared state has no locks, so all of it must run on the connection's
 * executor.
 */
#include "server/http/websocket_session.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "server/limits.hpp"

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Completion of the connection's own background tasks, which catch their failures.
void report_task_end(std::exception_ptr error) {
    if (error) log::get("server.http").exception(error, "A WebSocket task failed");
}

constexpr const char* MESSAGE_OVER_BUDGET = "WebSocket messages exceed the server's memory budget";

// These errors count as an ordinary end of the connection: _translate() makes them
// ConnectionClosed, for which ended_for() reports no reason. A timeout of the stream is among
// them.
bool means_closed(const error_code& error) {
    return error == websocket::error::closed || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::connection_aborted ||
           error == asio::error::broken_pipe || error == asio::error::not_connected ||
           error == asio::error::bad_descriptor || error == beast::error::timeout;
}

}  // namespace

// --- WebSocket -------------------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::uint64_t WebSocket::id() const noexcept { return _impl->id(); }
asio::awaitable<void> WebSocket::accept() { return _impl->accept(); }
asio::awaitable<std::string> WebSocket::receive() { return _impl->receive(); }
void WebSocket::ensure_open() const { _impl->ensure_open(); }

// The text is shared, so one string can be sent to many connections without a copy for each.
asio::awaitable<void> WebSocket::send(std::shared_ptr<const std::string> text) {
    return _impl->send(std::move(text));
}

asio::awaitable<void> WebSocket::send(std::string text) {
    return _impl->send(std::make_shared<const std::string>(std::move(text)));
}

void WebSocket::queue(std::shared_ptr<const std::string> text) { _impl->queue(std::move(text)); }

void WebSocket::on_lost(std::function<void()> handler) { _impl->on_lost(std::move(handler)); }

// Goes to close_from_handler() and not to Impl::close(), which would cancel the very handler that
// is calling.
void WebSocket::close() { _impl->close_from_handler(); }

void WebSocket::close(CloseCode code, std::string_view reason) {
    _impl->close_from_handler(code, reason);
}

// --- WebSocket::Impl -------------------------------------------------------------------

WebSocket::Impl::Wakeup::Wakeup(const asio::any_io_executor& executor)
    : _timer(executor, asio::steady_timer::time_point::max()) {}

// The flag is set before the timer is cancelled, so wait() can tell this wake-up from a
// cancellation of the waiting coroutine.
void WebSocket::Impl::Wakeup::raise() {
    _raised = true;
    _timer.cancel();
}

// The timer never expires by itself. A raise() that comes while nobody waits is forgotten, so
// callers test their condition first and wait with no suspension in between, then test it again
// after waking.
asio::awaitable<void> WebSocket::Impl::Wakeup::wait() {
    _raised = false;
    error_code ignored;
    co_await _timer.async_wait(redirect(ignored));
    if (!_raised) throw boost::system::system_error(asio::error::operation_aborted);
}

WebSocket::Impl::Impl(beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
                      WebSocketLimits limits, std::shared_ptr<ClientMemoryBudget> budget,
                      std::shared_ptr<MessageTurns> turns, std::function<void()> cancel_handler)
    : _ws(std::move(stream)),
      _handshake(std::move(handshake)),
      _id(id),
      _limits(limits),
      _cancel_handler(std::move(cancel_handler)),
      _holder(budget->holder()),
      _turns(std::move(turns)),
      _message_arrived(_ws.get_executor()),
      _room_made(_ws.get_executor()),
      _budget_room(_ws.get_executor()),
      _write_deadline(_ws.get_executor()),
      _close_signal(_ws.get_executor()) {
    beast::get_lowest_layer(_ws).expires_never();  // the websocket stream keeps its own times
    _set_idle_limit(true);
    // The reader bounds a message itself, so that its close frame can say why; the stream's
    // own bound would close with an empty reason.
    _ws.read_message_max(0);
    _ws.auto_fragment(false);
    // Used as a signal, not a clock: it never expires, and _close_handshake() cancels it to wake
    // finish().
    _close_signal.expires_at(asio::steady_timer::time_point::max());
}

void WebSocket::Impl::_set_idle_limit(bool on) {
    // The handshake limit stays, so the stream's timer keeps timing the closing handshake;
    // a read re-arms the timer with the idle limit in force.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = _limits.close_timeout;
    // An idle timeout of zero or less means no idle limit.
    timeouts.idle_timeout = on && _limits.idle_timeout.count() > 0 ? _limits.idle_timeout
                                                                   : websocket::stream_base::none();
    // The stream pings a quiet peer before the idle limit runs out, so a peer that answers stays
    // connected although it sends no messages.
    timeouts.keep_alive_pings = true;
    _ws.set_option(timeouts);
}

std::exception_ptr WebSocket::Impl::_closed(const char* what) const {
    return _for_handler(std::make_exception_ptr(ConnectionClosed(what)));
}

// Once the handler has been cancelled, its calls fail with operation_aborted whatever the cause,
// so that it sees its cancellation and not a separate connection error.
std::exception_ptr WebSocket::Impl::_for_handler(std::exception_ptr failure) const {
    if (!_handler_cancelled) return failure;
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// The stream gives its first failure to the operation that meets it, and operation_aborted to
// every later one: while this side has not ended the connection (which cancels the handler
// before any of its calls fails), an aborted read, write or accept means that another of them
// met the peer's end first.
std::exception_ptr WebSocket::Impl::_translate(const error_code& error) const {
    // A connection reset thus becomes ConnectionClosed, while a breach of the protocol on an open
    // connection becomes a RuntimeError, whose text ended_for() returns.
    if (_broken || _closing || means_closed(error) || error == asio::error::operation_aborted) {
        return std::make_exception_ptr(
            ConnectionClosed("WebSocket connection closed: " + error.message()));
    }
    return std::make_exception_ptr(RuntimeError(error.message()));
}

// A second call after success does nothing. The reader starts only at the end, when the callbacks
// of the budget are in place.
asio::awaitable<void> WebSocket::Impl::accept() {
    if (_accepted) co_return;
    if (_closing || _broken)
        std::rethrow_exception(_closed("WebSocket connection closed before the handshake"));
    error_code error;
    co_await _ws.async_accept(_handshake, redirect(error));
    // Set on failure too, so that finish() does not write a second answer to the same request.
    _handshake_answered = true;
    if (error) std::rethrow_exception(_for_handler(_translate(error)));
    _accepted = true;
    // Told to go by the budget in the middle of another connection's hold: it closes in a
    // step of its own.
    _holder->on_evict([self = weak_from_this(), executor = _ws.get_executor()] {
        asio::post(executor, [self] {
            if (const auto impl = self.lock())
                impl->_close_too_big(
                    "WebSocket connection held the most of the server's full memory budget");
        });
    });
    // Room that others gave back: whoever waits for it tries again.
    _holder->on_room([self = weak_from_this()] {
        if (const auto impl = self.lock()) {
            // Both are raised because the reader waits for the budget on _room_made and receive()
            // waits for it on _budget_room.
            impl->_room_made.raise();
            impl->_budget_room.raise();
        }
    });
    // The coroutine holds a shared pointer, so the connection outlives its owner's release until
    // the reader has ended.
    asio::co_spawn(
        _ws.get_executor(), [self = shared_from_this()]() { return self->_read_ahead(); },
        report_task_end);
}

// Each turn of the outer loop reads one message in chunks, and each chunk is counted against the
// budget before the next is read. The message's share travels with it, first into the inbox and
// then to _handled.
asio::awaitable<void> WebSocket::Impl::_read_ahead() {
    while (_open()) {
        beast::flat_buffer buffer;
        ClientMemoryBudget::Share share = _holder->share();
        error_code error;
        bool within_budget = true;
        do {
            if (!co_await _room_to_read(buffer.size())) co_return;
            // With nothing read ahead, a message is read up to one byte over the size limit,
            // which shows that it is too long.
            const std::size_t limit =
                _inbox.empty() ? std::min(_limits.read_chunk_bytes,
                                          _limits.max_message_bytes + 1 - buffer.size())
                               : std::min(_limits.read_chunk_bytes,
                                          _limits.max_message_bytes - _inbox_bytes - buffer.size());
            // With a limit of 100 bytes and larger chunks allowed, an empty inbox and 90 bytes
            // buffered permit 11 more; 60 bytes in the inbox and 30 buffered permit 10. The limit
            // is at least 1 here, since _room_to_read() has just waited until there was room.
            co_await _ws.async_read_some(buffer, limit, redirect(error));
            if (error || buffer.size() > _limits.max_message_bytes) break;
            // The share is given the message's whole size so far, not the size of the new chunk.
            within_budget = co_await _hold([&] { return share.hold(buffer.size()); }, _room_made);
        } while (within_budget && !_ws.is_message_done());
        if (error) {
            _end(_translate(error));
            co_return;
        }
        if (buffer.size() > _limits.max_message_bytes) {
            _close_too_big(fmt::format("WebSocket message exceeds the server's limit of {} bytes",
                                       _limits.max_message_bytes));
            co_return;
        }
        // This is also reached when the connection ended during the wait for room;
        // _close_too_big() then does nothing.
        if (!within_budget) {
            _close_too_big(MESSAGE_OVER_BUDGET);
            co_return;
        }
        if (!_ws.got_text()) {
            static constexpr const char* binary =
                "Received a binary frame; only text frames are accepted";
            // The reason is recorded but the connection stays open: receive() first hands out the
            // messages read earlier, then throws the failure. The close frame carries this reason
            // when the connection is closed later.
            _give_close_reason(WebSocket::CloseCode::unsupported_data, binary);
            _read_failure = std::make_exception_ptr(RuntimeError(binary));
            _message_arrived.raise();
            co_return;
        }
        _inbox_bytes += buffer.size();
        _inbox.push_back({beast::buffers_to_string(buffer.data()), std::move(share)});
        _message_arrived.raise();
    }
}

// Holds the reader back while messages wait in the inbox and, with the partial one, reach the size
// limit: at a limit of 100, 70 waiting and 30 partial pause it. An empty inbox does not pause it,
// or a single long message could never be completed. False means that the connection is no longer
// open.
asio::awaitable<bool> WebSocket::Impl::_room_to_read(std::size_t partial) {
    const auto full = [&] {
        return !_inbox.empty() && _inbox_bytes + partial >= _limits.max_message_bytes;
    };
    // The reader hears nothing from the peer during the pause, so the idle limit is lifted for
    // that time.
    if (_open() && full()) {
        _set_idle_limit(false);
        while (_open() && full()) co_await _room_made.wait();
        _set_idle_limit(true);
    }
    co_return _open();
}

// Repeats `attempt` for as long as room is coming, sleeping on `wakeup` between tries. False means
// either that there will be no room or that the connection ended meanwhile.
asio::awaitable<bool> WebSocket::Impl::_hold(std::function<ClientMemoryBudget::Room()> attempt,
                                             Wakeup& wakeup) {
    for (;;) {
        const auto room = attempt();
        if (room != ClientMemoryBudget::Room::coming)
            co_return room == ClientMemoryBudget::Room::taken;
        co_await wakeup.wait();
        if (!_open()) co_return false;
    }
}

asio::awaitable<std::string> WebSocket::Impl::receive() {
    if (!_accepted) throw RuntimeError("WebSocket handshake has not been accepted");
    // Asking for the next message is what marks the previous one as handled and gives up its
    // share.
    _handled.reset();
    for (;;) {
        // Tested on each turn, because the connection may have ended during any of the waits
        // below.
        ensure_open();
        if (!_inbox.empty()) {
            // Its bytes, and the room taken for its handling, count until the handler asks for
            // the next message or returns; or until this call fails, which frees them.
            Message message = std::move(_inbox.front());
            _inbox.pop_front();
            _inbox_bytes -= message.text.size();
            // Raised as soon as the message leaves the inbox, so the reader can go on while this
            // one is being handled.
            _room_made.raise();
            if (!co_await _hold([&] { return message.share.handle(_limits.handling_weight); },
                                _budget_room)) {
                _close_too_big(MESSAGE_OVER_BUDGET);
                // The connection is closing now, so the next turn throws from ensure_open().
                continue;
            }
            if (message.text.size() > _limits.large_message_bytes) {
                // Large messages wait for a turn in an object that is passed in from outside the
                // connection. The connection may end during that wait, hence the second check.
                co_await _turns->take();
                ensure_open();
            }
            _handled.emplace(std::move(message.share));
            co_return std::move(message.text);
        }
        // Comes after the inbox test, so messages that arrived before the failure are still
        // delivered. The failure is kept, and later calls throw it again.
        if (_read_failure) std::rethrow_exception(_read_failure);
        co_await _message_arrived.wait();
    }
}

void WebSocket::Impl::_close_too_big(std::string_view why) {
    // The close frame goes out, and the socket is closed without waiting for an answer: in a
    // flood of such messages, each waiting connection would keep a place that others need.
    if (_closing || _broken) return;
    // With no time allowed for the closing handshake, the guard in _close_handshake() drops the
    // socket without waiting for the peer.
    _close_limit = std::chrono::steady_clock::duration::zero();
    _end_failure = std::make_exception_ptr(RuntimeError(std::string(why)));
    _close(WebSocket::CloseCode::too_big, why);
}

void WebSocket::Impl::_give_close_reason(WebSocket::CloseCode code, std::string_view reason) {
    // The first reason stays: if a binary message was refused and the handler then closes with
    // another code, the peer still gets unsupported_data.
    if (_close_reason.code != websocket::close_code::none) return;
    // The payload of a control frame is small by protocol, so a long reason is shortened to fit.
    const std::string_view kept = utf8::prefix_within(reason, limits::CLOSE_REASON_BYTES);
    _close_reason = websocket::close_reason(static_cast<websocket::close_code>(code),
                                            boost::beast::string_view(kept.data(), kept.size()));
}

void WebSocket::Impl::_close(WebSocket::CloseCode code, std::string_view reason) {
    _give_close_reason(code, reason);
    close();
}

void WebSocket::Impl::close_from_handler(WebSocket::CloseCode code, std::string_view reason) {
    _give_close_reason(code, reason);
    close_from_handler();
}

void WebSocket::Impl::close_from_handler() {
    // Must be set before close(), which cancels the handler unless this flag says that the handler
    // itself asked for the end.
    if (!_closing && !_broken) _handler_closed = true;
    close();
}

void WebSocket::Impl::ensure_open() const {
    if (!_open()) std::rethrow_exception(_closed("WebSocket connection is closed"));
}

// Returns when the frame has been written or has failed. The waiter is shared with the queue, so
// the writer can still complete it after a cancelled caller has gone.
asio::awaitable<void> WebSocket::Impl::send(std::shared_ptr<const std::string> text) {
    ensure_open();
    auto waiter = std::make_shared<SendWaiter>(_ws.get_executor());
    waiter->signal.expires_at(asio::steady_timer::time_point::max());
    _enqueue(std::move(text), waiter);
    // A refused frame completes its waiter inside _enqueue(). Waiting after that would not end,
    // since the cancel that wakes the signal has already happened.
    if (!waiter->done) {
        error_code ignored;
        co_await waiter->signal.async_wait(redirect(ignored));
    }
    if (!waiter->done) {
        // Only the caller's own cancellation wakes it early; the frame stays queued.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (waiter->failure) std::rethrow_exception(_for_handler(waiter->failure));
}

// Does not wait and does not report a refused frame to the caller; a lost connection is told
// through the on_lost() handler, which is called here if the connection has already ended.
void WebSocket::Impl::queue(std::shared_ptr<const std::string> text) {
    if (!_open()) {
        _lost();
        return;
    }
    _enqueue(std::move(text), nullptr);
}

void WebSocket::Impl::on_lost(std::function<void()> handler) { _on_lost = std::move(handler); }

void WebSocket::Impl::_enqueue(std::shared_ptr<const std::string> text,
                               std::shared_ptr<SendWaiter> waiter) {
    // The size of the queue entry is included, so a flood of tiny or empty frames also reaches the
    // limit.
    const std::size_t cost = text->size() + sizeof(QueuedFrame);
    // An idle connection may take one frame of any size as far as the queue limit goes. With a
    // limit of 1000 and 900 bytes queued, a cost of 200 is refused, while a cost of 5000 passes
    // when nothing is queued.
    const bool idle = _queued_bytes == 0;
    // The peer reads far more slowly than frames come: it cannot catch up.
    const bool full = !idle && _queued_bytes + cost > _limits.max_queued_bytes;
    // A frame handed to several connections is there already, whoever queues it: a peer that
    // keeps up is not to blame for it, one with frames still queued is.
    std::optional<ClientMemoryBudget::Share> share =
        full ? std::nullopt : _holder->hold_frame(*text, sizeof(QueuedFrame), idle && !waiter);
    if (!share) {
        const auto why = std::make_exception_ptr(
            RuntimeError(full ? "WebSocket send queue is full"
                              : "WebSocket frames exceed the server's memory budget"));
        // The connection is ended before the waiter completes, so a handler cancelled by this gets
        // operation_aborted from send().
        _end(why);
        if (waiter) _complete(*waiter, why);
        return;
    }
    // The send time runs from queueing, so the time a frame spends behind others counts too.
    _queued_bytes += cost;
    _queue.push_back({std::move(text), std::chrono::steady_clock::now() + _limits.send_timeout,
                      std::move(waiter), std::move(*share)});
    // The stream allows one write at a time, so a single writer runs; frames queued meanwhile are
    // picked up by its loop.
    if (!_writing) {
        _writing = true;
        asio::co_spawn(
            _ws.get_executor(), [self = shared_from_this()]() { return self->_write_queue(); },
            report_task_end);
    }
}

// `done` is set before the signal is cancelled, because send() takes a wake-up without it for the
// caller's own cancellation.
void WebSocket::Impl::_complete(SendWaiter& waiter, std::exception_ptr failure) {
    waiter.done = true;
    waiter.failure = std::move(failure);
    waiter.signal.cancel();
}

void WebSocket::Impl::_lost() {
    // The handler is taken out before it runs, so it is called once even if it leads back here.
    if (auto handler = std::exchange(_on_lost, nullptr)) handler();
}

// After the connection has ended, the loop still goes through the remaining frames and fails each
// one, so that no sender is left waiting.
asio::awaitable<void> WebSocket::Impl::_write_queue() {
    while (!_queue.empty()) {
        QueuedFrame frame = std::move(_queue.front());
        _queue.pop_front();
        std::exception_ptr failure;
        if (_closing || _broken) {
            failure = std::make_exception_ptr(ConnectionClosed("WebSocket connection is closed"));
        } else {
            // Running out of time closes the socket, which makes the pending write complete; the
            // flag then tells this timeout from an error of the write itself.
            _write_deadline.arm_at(frame.deadline, [this] {
                _send_timed_out = true;
                _end(std::make_exception_ptr(RuntimeError("WebSocket send timed out")));
            });
            error_code error;
            co_await _ws.async_write(asio::buffer(*frame.text), redirect(error));
            _write_deadline.cancel();
            if (_send_timed_out) {
                failure = std::make_exception_ptr(RuntimeError("WebSocket send timed out"));
            } else if (error) {
                // Nothing more can be written: the connection has ended, and the handler is
                // cancelled before the frame's sender learns of it.
                failure = _translate(error);
                _end(failure);
            }
        }
        // Taken off after the write, so a frame being written still counts as queued. The amount
        // must equal what _enqueue() added, or the connection would not count as idle again.
        _queued_bytes -= frame.cost();
        if (failure) _lost();
        if (frame.waiter) _complete(*frame.waiter, failure);
    }
    // Nothing suspends between the test for an empty queue and this line, so no frame can be
    // queued unseen in between.
    _writing = false;
}

void WebSocket::Impl::_end(std::exception_ptr why) {
    // The first cause is kept, since the failures that follow from breaking the connection would
    // hide it.
    if (!_end_failure) _end_failure = std::move(why);
    _break_transport();
}

void WebSocket::Impl::_cancel_handler_once() {
    // A handler that closed the connection itself is left to run to its own end.
    if (_handler_closed) return;
    _handler_cancelled = true;
    if (auto cancel = std::exchange(_cancel_handler, nullptr)) cancel();
}

void WebSocket::Impl::_break_transport() {
    if (_broken) return;
    // Set before the steps below, which call out to other code: a nested call then returns at
    // once, and the waiters they wake find the connection ended.
    _broken = true;
    beast::get_lowest_layer(_ws).close();
    _stop_reading();
    _cancel_handler_once();
    _lost();
}

// Drops the messages not yet received and raises all three wake-ups, so that the reader and
// receive() look at the state again and stop.
void WebSocket::Impl::_stop_reading() {
    _inbox.clear();
    _inbox_bytes = 0;
    _message_arrived.raise();
    _room_made.raise();
    _budget_room.raise();
}

// From here on, an end of the connection has no handler to cancel.
void WebSocket::Impl::handler_returned() { _cancel_handler = nullptr; }

// An ordinary close gives nothing; any other recorded failure gives its text.
std::optional<std::string> WebSocket::Impl::ended_for() const {
    if (!_end_failure) return std::nullopt;
    try {
        std::rethrow_exception(_end_failure);
    } catch (const ConnectionClosed&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Does not wait for the closing handshake, which runs in a coroutine of its own; finish() waits
// for it. Without an accepted handshake or a working socket there is no close frame to send, so
// the close counts as done at once.
void WebSocket::Impl::close() {
    if (_closing) return;
    _closing = true;
    _stop_reading();
    _cancel_handler_once();
    if (!_accepted || _broken) {
        _close_done = true;
        return;
    }
    asio::co_spawn(
        _ws.get_executor(), [self = shared_from_this()]() { return self->_close_handshake(); },
        report_task_end);
}

asio::awaitable<void> WebSocket::Impl::_close_handshake() {
    Deadline guard(_ws.get_executor());
    // If the peer has not answered in time, the socket is dropped, which makes async_close() below
    // complete with an error. The close is then done all the same.
    guard.arm_after(_close_limit, [this] { _break_transport(); });
    error_code error;
    if (_close_reason.code == websocket::close_code::none)
        _close_reason = websocket::close_reason(websocket::close_code::going_away);
    co_await _ws.async_close(_close_reason, redirect(error));
    guard.cancel();
    // Set before the signal is cancelled: finish() tests the flag first and so does not wait for a
    // signal that has already gone.
    _close_done = true;
    _close_signal.cancel();
}

// To be awaited after the handler has returned. A handler that closed without accepting also takes
// the first branch, so its client still gets an HTTP answer.
asio::awaitable<void> WebSocket::Impl::finish() {
    if (!_accepted && !_broken) {
        // The handler returned without accepting: answer the upgrade request with 403, unless
        // a failed accept has answered it already.
        _closing = true;
        auto& stream = _ws.next_layer();
        error_code error;
        if (!_handshake_answered) {
            // The plain TCP stream was set to have no time limit, so this write needs one of its
            // own in case the client does not read.
            stream.expires_after(_limits.close_timeout);
            beast::http::response<beast::http::string_body> refusal(beast::http::status::forbidden,
                                                                    _handshake.version());
            refusal.set(beast::http::field::content_type, "text/plain; charset=utf-8");
            refusal.body() = "Forbidden";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            co_await beast::http::async_write(stream, refusal, redirect(error));
        }
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, error);
        _break_transport();
        co_return;
    }
    _handled.reset();  // the handler has returned: its last message has been handled
    close();
    if (!_close_done) {
        error_code ignored;
        co_await _close_signal.async_wait(redirect(ignored));
    }
}

}  // namespace tickwell::server::http
