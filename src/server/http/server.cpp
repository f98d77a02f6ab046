#include "server/http/server.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/log_rate.hpp"
#include "common/text.hpp"
#include "server/http/app.hpp"
#include "server/http/client_memory_budget.hpp"
#include "server/http/host_rules.hpp"
#include "server/http/websocket_session.hpp"
#include "server/limits.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace tickwell::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(std::shared_ptr<const App> application, ServerOptions server_options)
        : app(std::move(application)),
          options(std::move(server_options)),
          loop(EventLoop::create("http-server")),
          acceptor(loop->executor()),
          client_memory(std::make_shared<ClientMemoryBudget>(ClientMemoryBudget::Limits{
              options.client_memory_budget, options.memory_return_peak_bytes,
              options.memory_return_divisor})),
          message_turns(std::make_shared<MessageTurns>(loop->executor())) {}

    void begin_shutdown();
    void maybe_finish();
    // Serves a new connection, or closes it at once when every place is taken.
    void take_connection(tcp::socket socket);
    void start_session(tcp::socket socket);

    std::shared_ptr<const App> app;
    ServerOptions options;
    std::shared_ptr<EventLoop> loop;  // declared before the sockets that use it
    tcp::acceptor acceptor;
    std::atomic<unsigned short> port{0};
    std::atomic<bool> exit_requested{false};
    bool served = false;

    // Server loop only.
    bool stopping = false;
    bool listening = false;
    bool finished = false;
    // The application's stop work: started once every session has ended, and awaited.
    bool stop_work_started = false;
    bool stop_work_running = false;
    // Sessions still running, their handlers' clean-ups included: each holds a place under
    // max_connections until it has ended, and a stop waits for them.
    std::size_t active_sessions = 0;
    const std::shared_ptr<ClientMemoryBudget> client_memory;
    const std::shared_ptr<MessageTurns> message_turns;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> stoppers;  // one per open connection
};

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;

log::Logger& logger() { return log::get("server.http"); }

// A client can make handlers fail at will (a malformed upgrade, for one): their lines are
// bounded per second, and the others counted. Never destroyed: the loop may log while the
// process ends.
log::LineRate& failure_lines() {
    static auto* rate =
        new log::LineRate(log::client_lines(logger(), log::Level::Warning, "handler failure"));
    return *rate;
}

void report(const char* what, const std::exception_ptr& error) {
    if (failure_lines().admit()) logger().warning("{}: {}", what, describe_exception(error));
}

// Removes a connection's stopper when its session ends, however it ends.
struct StopperRegistration {
    std::shared_ptr<Server::State> state;
    std::uint64_t id;
    ~StopperRegistration() { state->stoppers.erase(id); }
};

Request to_request(const BeastRequest& message) {
    std::vector<Header> headers;
    for (const auto& field : message) {
        headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return Request::make(std::string(message.method_string()), std::string(message.target()),
                         std::move(headers));
}

bhttp::response<bhttp::string_body> to_beast(Response response, const BeastRequest& request) {
    bhttp::response<bhttp::string_body> message;
    message.version(request.version());
    message.result(response.status);
    for (auto& header : response.headers) message.insert(header.name, header.value);
    message.body() = std::move(response.body);
    message.keep_alive(request.keep_alive());
    message.prepare_payload();
    return message;
}

// Writes a response; for HEAD, its header alone (the Content-Length stays that of the body).
asio::awaitable<error_code> write_response(beast::tcp_stream& stream,
                                           bhttp::response<bhttp::string_body> message,
                                           bool head_only, std::chrono::milliseconds limit) {
    error_code error;
    stream.expires_after(limit);
    if (head_only) {
        bhttp::response<bhttp::empty_body> header_only(std::move(message.base()));
        co_await bhttp::async_write(stream, header_only, redirect(error));
    } else {
        co_await bhttp::async_write(stream, message, redirect(error));
    }
    co_return error;
}

// Refuses a request with a plain text; the connection ends after it.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, const BeastRequest& request,
                                    unsigned status, std::string text,
                                    std::chrono::milliseconds limit) {
    Response response = Response::text(status, std::move(text));
    response.set_header("Cache-Control", "no-store");
    auto message = to_beast(std::move(response), request);
    message.keep_alive(false);
    co_await write_response(stream, std::move(message), false, limit);
}

// The application's answer, or nothing when a handler failed.
std::optional<Response> answer(const App& app, const Request& request) {
    try {
        return app.handle(request);
    } catch (...) {
        if (failure_lines().admit()) {
            logger().exception(std::current_exception(), "{} {} failed",
                               text::clip_for_log(request.method),
                               text::clip_for_log(request.target));
        }
    }
    return std::nullopt;
}

// Ends a connection after a refusal: the peer may still be sending the rest of its request,
// and closing with unread input would reset the connection and lose the refusal. So stop
// sending, then read and drop what still comes, for a short while, before closing.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code error;
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(limits::LINGER_TIME);
    std::array<char, 16 * 1024> sink{};
    std::size_t dropped = 0;
    while (!error && dropped < limits::LINGER_MAX_BYTES) {
        dropped += co_await stream.async_read_some(asio::buffer(sink), redirect(error));
    }
    stream.close();
}

bool is_parse_error(const error_code& error) {
    return error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

WebSocketLimits websocket_limits(const ServerOptions& options) {
    return {options.max_message_bytes,
            options.read_chunk_bytes,
            options.handling_weight,
            options.large_message_bytes,
            options.websocket_idle_timeout,
            options.websocket_send_timeout,
            options.websocket_max_queued_bytes,
            options.websocket_close_timeout};
}

// Runs the route's handler; from its return on, the end of the connection no longer cancels
// it (the cancellation would reach a coroutine that has ended).
asio::awaitable<void> handle(const WebSocketHandler* handler,
                             std::shared_ptr<WebSocket::Impl> impl) {
    struct Returned {
        WebSocket::Impl& impl;
        ~Returned() { impl.handler_returned(); }
    } returned{*impl};
    co_await (*handler)(std::make_shared<WebSocket>(impl));
}

asio::awaitable<void> run_websocket(std::shared_ptr<Server::State> state, beast::tcp_stream stream,
                                    BeastRequest handshake, std::uint64_t id,
                                    const WebSocketHandler* handler) {
    // However the connection ends (the budget, the peer, a send limit, a stop), the handler is
    // cancelled wherever it waits, and its clean-up runs.
    const auto cancel = std::make_shared<asio::cancellation_signal>();
    auto impl = std::make_shared<WebSocket::Impl>(
        std::move(stream), std::move(handshake), id, websocket_limits(state->options),
        state->client_memory, state->message_turns,
        [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    state->stoppers[id] = [weak = std::weak_ptr(impl)] {
        if (auto connection = weak.lock()) connection->close();
    };
    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(state->loop->executor(), handle(handler, impl),
                                asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
    } catch (const ConnectionClosed&) {
        // The peer went away; nothing to report.
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is the ordinary end of a connection that has ended; when its client made
    // this side end it, the log says why.
    if (failure && !is_cancellation(failure)) report("WebSocket handler failed", failure);
    const std::optional<std::string> why = impl->ended_for();
    if (why && failure_lines().admit()) logger().warning("WebSocket connection closed: {}", *why);
    co_await impl->finish();
}

asio::awaitable<void> http_session(std::shared_ptr<Server::State> state, tcp::socket socket,
                                   std::uint64_t id) {
    const ServerOptions& options = state->options;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool waiting_for_request = true;
    StopperRegistration registration{state, id};
    state->stoppers[id] = [&stream, &waiting_for_request] {
        if (waiting_for_request) stream.close();
    };
    // A reply counts against the budget for all clients until it has been written or
    // dropped. The budget tells a connection to go only while it holds a reply, from within
    // another connection's hold: the connection is reset, which ends the write and drops what
    // the system still holds of the reply.
    const auto replies = state->client_memory->holder();
    replies->on_evict([&stream] {
        error_code ignored;
        stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        stream.close();
    });

    while (!state->stopping) {
        waiting_for_request = true;
        error_code error;
        if (buffer.size() == 0) {
            stream.expires_after(options.idle_timeout);
            const std::size_t n =
                co_await stream.async_read_some(buffer.prepare(4096), redirect(error));
            if (error) break;
            buffer.commit(n);
        }
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
        parser.body_limit(options.max_body_bytes);
        stream.expires_after(options.header_timeout);
        co_await bhttp::async_read(stream, buffer, parser, redirect(error));
        waiting_for_request = false;
        if (error) {
            if (is_parse_error(error)) {
                const BeastRequest none;
                co_await write_refusal(stream, none, 400, "Bad Request", options.header_timeout);
                co_await linger_close(stream);
                co_return;
            }
            break;
        }
        BeastRequest request = parser.release();
        if (state->stopping) break;

        Request ours = to_request(request);
        if (!is_loopback_host(ours.header("Host"))) {
            co_await write_refusal(stream, request, 400, "Invalid host header",
                                   options.header_timeout);
            co_await linger_close(stream);
            co_return;
        }
        if (beast::websocket::is_upgrade(request)) {
            if (const WebSocketHandler* handler = state->app->websocket_handler(ours.path)) {
                if (!is_own_origin(ours.header("Origin"), state->port.load())) {
                    co_await write_refusal(stream, request, 403, "Origin not allowed",
                                           options.header_timeout);
                    break;
                }
                co_await run_websocket(state, std::move(stream), std::move(request), id, handler);
                co_return;
            }
        }
        const bool head_only = request.method() == bhttp::verb::head;
        std::optional<Response> response = answer(*state->app, ours);
        auto message =
            to_beast(response ? std::move(*response) : Response::text(500, "Internal Server Error"),
                     request);
        if (!response) message.keep_alive(false);
        const bool keep_alive = message.keep_alive();
        // Dropped unanswered when this connection would hold the most of a full budget.
        const std::optional<ClientMemoryBudget::Share> held =
            replies->hold_frame(message.body(), sizeof(message), false);
        if (!held) break;
        error =
            co_await write_response(stream, std::move(message), head_only, options.header_timeout);
        if (error || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
    // A failed accept leaves the connection waiting (out of descriptors, say): pause before
    // the next try, and report only the first failure of a run.
    bool failing = false;
    while (!state->stopping) {
        error_code error;
        tcp::socket socket = co_await state->acceptor.async_accept(redirect(error));
        if (state->stopping) break;
        if (error) {
            if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
                break;
            if (!std::exchange(failing, true)) {
                logger().warning("Accept failed: {} (retrying every {} ms)", error.message(),
                                 state->options.accept_retry_delay.count());
            }
            asio::steady_timer pause(state->loop->executor(), state->options.accept_retry_delay);
            co_await pause.async_wait(redirect(error));
            continue;
        }
        failing = false;
        state->take_connection(std::move(socket));
        // The connections that wait behind it are taken in the same step: in a burst of them,
        // each one does not wait a round of the loop for each one before it.
        for (std::size_t taken = 0; taken < state->options.max_connections; ++taken) {
            tcp::socket waiting(state->loop->executor());
            state->acceptor.accept(waiting, error);
            if (error) break;  // none waits, or a failure that the next async_accept reports
            state->take_connection(std::move(waiting));
        }
    }
}

}  // namespace

void Server::State::take_connection(tcp::socket socket) {
    if (active_sessions >= options.max_connections) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    start_session(std::move(socket));
}

void Server::State::start_session(tcp::socket socket) {
    // Replies, batches and pushes are small frames written one after the other: none may wait
    // for the peer's delayed acknowledgement of the one before.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const std::uint64_t id = ++next_id;
    ++active_sessions;
    asio::co_spawn(loop->executor(), http_session(shared_from_this(), std::move(socket), id),
                   [self = shared_from_this()](std::exception_ptr error) {
                       if (error) report("Connection failed", error);
                       --self->active_sessions;
                       self->maybe_finish();
                   });
}

void Server::State::begin_shutdown() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    const auto current = stoppers;  // a stopper may end its session's registration
    for (const auto& [id, stop] : current) stop();
    maybe_finish();
}

void Server::State::maybe_finish() {
    if (!stopping || listening || active_sessions > 0 || stop_work_running || finished) return;
    if (app->stop_handler() && !std::exchange(stop_work_started, true)) {
        stop_work_running = true;
        asio::co_spawn(loop->executor(), app->stop_handler()(),
                       [self = shared_from_this()](std::exception_ptr error) {
                           if (error) report("Stopping the application failed", error);
                           self->stop_work_running = false;
                           self->maybe_finish();
                       });
        return;
    }
    finished = true;
    loop->close();
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : _state(std::make_shared<State>(std::move(app), std::move(options))) {}

Server::~Server() {
    if (!_state->served) _state->loop->close();
}

unsigned short Server::bind() {
    if (_state->port.load() != 0) return _state->port.load();
    const tcp::endpoint endpoint(asio::ip::make_address(_state->options.address),
                                 _state->options.port);
    auto& acceptor = _state->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    try {
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // The accept loop also takes waiting connections without waiting for them.
        acceptor.non_blocking(true);
    } catch (...) {
        error_code ignored;
        acceptor.close(ignored);
        throw;
    }
    _state->port = acceptor.local_endpoint().port();
    return _state->port.load();
}

void Server::serve() {
    if (_state->served) throw RuntimeError("This server has already served");
    bind();
    _state->served = true;
    auto state = _state;
    state->listening = true;
    asio::co_spawn(state->loop->executor(), accept_loop(state), [state](std::exception_ptr error) {
        if (error) report("Listener failed", error);
        state->listening = false;
        state->maybe_finish();
    });
    if (state->exit_requested.load()) request_exit();
    state->loop->run();
}

void Server::request_exit() {
    _state->exit_requested = true;
    _state->loop->try_post([weak = std::weak_ptr(_state)] {
        if (auto state = weak.lock()) state->begin_shutdown();
    });
}

unsigned short Server::port() const noexcept { return _state->port.load(); }

std::shared_ptr<EventLoop> Server::loop() const { return _state->loop; }

}  // namespace tickwell::server::http
