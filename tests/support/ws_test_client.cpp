/*
 * Runs HTTP and WebSocket exchanges on the calling thread: no background thread exists, so
 * completion handlers run only while some call is inside run_until. Each HTTP request gets a
 * private context that ends with it. The WebSocket client keeps one context for its lifetime and,
 * from the end of the handshake, a chain of reads that fills a queue of frames. Every later wait,
 * even one for a send, also moves that chain forward, until a read error marks the connection
 * closed.
 */
#include "support/ws_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <functional>

namespace tickwell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Beast's own default size for the buffer in which a client masks what it sends.
constexpr std::size_t MIN_WRITE_BUFFER_BYTES = 4096;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, so bytes from 0x80 up go through unsigned
        // char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Runs `context` until `done()` holds; false when `timeout` passed first.
bool run_until(asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so handlers that run without fulfilling done() do not prolong
    // the wait: with a limit of 5000 ms and a handler at 3000 ms, the next run_one_for gets 2000
    // ms.
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // A context stops when it runs out of work, and a stopped one runs no handler until it is
        // restarted.
        if (context.stopped()) context.restart();
        context.run_one_for(deadline - now);
    }
    return true;
}

// Runs one coroutine on a private context; throws its error, or on timeout.
template <class T>
T run_task(asio::io_context& context, asio::awaitable<T> task, std::chrono::milliseconds timeout) {
    // The completion handler writes to these locals by reference, so the context must not run
    // again after a timeout. http_request keeps to this: its context is destroyed as the exception
    // leaves.
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T result) {
        failure = error;
        if (!error) value = std::move(result);
        finished = true;
    });
    if (!run_until(
            context, [&] { return finished; }, timeout)) {
        throw std::runtime_error("timed out");
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

namespace {

// One request and its response on a new connection.
asio::awaitable<HttpReply> exchange(unsigned short port, std::string method, std::string target,
                                    HeaderList headers) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(loopback(port), asio::use_awaitable);
    bhttp::request<bhttp::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        // insert keeps earlier fields of the same name, so a test can send a header twice.
        request.insert(name, value);
        has_host = has_host || same_name(name, "Host");
    }
    if (!has_host) request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // Comes after the method is set because the result depends on it: an empty POST gets
    // "Content-Length: 0", an empty GET gets no length.
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Bodies of up to 64 MiB are accepted; a longer one ends the read with an error.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may announce a Content-Length but carries no body. Without skip, the parser
    // would wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    const auto& response = parser.get();
    HttpReply reply;
    reply.status = response.result_int();
    // The field names and values are views into the parser, which ends with this coroutine, so
    // they are copied into strings.
    for (const auto& field : response) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = response.body();
    co_return reply;
}

}  // namespace

// Binding to port 0 makes the system choose a free port. The acceptor closes on return, which
// releases the port for the server.
unsigned short free_loopback_port() {
    asio::io_context context;
    tcp::acceptor acceptor(context, loopback(0));
    return acceptor.local_endpoint().port();
}

HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const HeaderList& headers, std::chrono::milliseconds timeout) {
    asio::io_context context;
    // The coroutine's body runs only later, inside run_until, so its frame owns copies of the
    // method, the target and the headers.
    return run_task(context, exchange(port, std::string(method), std::string(target), headers),
                    timeout);
}

std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(loopback(port));
    asio::write(socket, asio::buffer(bytes));
    std::string received;
    std::array<char, 4096> chunk{};
    bool closed = false;
    // Each finished read starts the next one through this function object, which the handler
    // reaches by reference; the handlers run only in the run_until below, while these locals
    // exist.
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](const error_code& error, std::size_t n) {
            // Appended before the error is looked at. Any error ends the chain, whether the server
            // closed in order or reset the connection.
            received.append(chunk.data(), n);
            if (error) {
                closed = true;
            } else {
                read_more();
            }
        });
    };
    read_more();
    // The result is ignored on purpose: after a timeout the caller gets the bytes that came so
    // far.
    run_until(
        context, [&] { return closed; }, timeout);
    return received;
}

HandshakeRefused::HandshakeRefused(unsigned status_code)
    : std::runtime_error("WebSocket handshake refused with status " + std::to_string(status_code)),
      status(status_code) {}

// State shared by all calls of one client. Members are destroyed in reverse order, so the stream
// goes before the context that it is bound to.
struct WsTestClient::Impl {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> ws{context};
    beast::flat_buffer buffer;
    std::deque<std::string> frames;
    bool closed = false;
    // True while a read is outstanding; close() uses it to see that the read chain has ended.
    bool reading = false;
    std::chrono::milliseconds timeout{5000};

    // Reads one whole message, queues it and starts over, which keeps exactly one read
    // outstanding. An error sets closed and starts no further read; frames queued before it stay
    // available.
    void read_next() {
        reading = true;
        ws.async_read(buffer, [this](const error_code& error, std::size_t) {
            reading = false;
            if (error) {
                closed = true;
                return;
            }
            frames.push_back(beast::buffers_to_string(buffer.data()));
            // async_read appends to the buffer, so without this the next frame would begin with
            // the bytes of this one.
            buffer.consume(buffer.size());
            read_next();
        });
    }

    // Sends one frame and returns once the socket has taken it; frames that arrive during the wait
    // are queued. When final_frame is false, the next write continues the same message. The write
    // buffer never goes below 4096 bytes: 100 bytes leave it at 4096, 10,000 bytes raise it to
    // 10,000.
    void write(std::string_view bytes, bool text, bool final_frame = true) {
        ws.text(text);
        // The frame is masked in one buffer and handed to the socket at once. Written in
        // pieces, a server that closes on an early piece (a message over its limits) resets
        // the connection under the client's pending write, and the close frame that the server
        // sent first is never read.
        ws.write_buffer_bytes(std::max(MIN_WRITE_BUFFER_BYTES, bytes.size()));
        bool done = false;
        error_code failure;
        ws.async_write_some(final_frame, asio::buffer(bytes),
                            [&](const error_code& error, std::size_t) {
                                failure = error;
                                done = true;
                            });
        if (!run_until(
                context, [&] { return done; }, timeout))
            throw std::runtime_error("send timed out");
        if (failure) throw WebSocketClosed("send failed: " + failure.message());
    }
};

WsTestClient::WsTestClient(unsigned short port) : WsTestClient(port, Options{}) {}

WsTestClient::WsTestClient(unsigned short port, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->timeout = options.timeout;
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    // The socket is opened by hand because the receive buffer has to be sized before connecting:
    // TCP agrees on its window scaling while the connection is set up.
    lowest.socket().open(tcp::v4());
    if (options.receive_buffer_bytes > 0) {
        lowest.socket().set_option(
            asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
    }
    lowest.socket().connect(loopback(port));
    // The stream stores this function and calls it while building the upgrade request, so it owns
    // a copy of the headers. set replaces a field of the same name, where http_request would add a
    // second one.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
    impl_->ws.read_message_max(0);  // no limit: tests read whatever the server sends

    websocket::response_type response;
    error_code failure;
    bool done = false;
    impl_->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), options.target,
                              [&](const error_code& error) {
                                  failure = error;
                                  done = true;
                              });
    if (!run_until(
            impl_->context, [&] { return done; }, options.timeout)) {
        throw std::runtime_error("WebSocket handshake timed out");
    }
    // Only for a declined upgrade does the response hold the status that the server chose.
    if (failure == websocket::error::upgrade_declined)
        throw HandshakeRefused(response.result_int());
    if (failure) throw std::runtime_error("WebSocket handshake failed: " + failure.message());
    impl_->read_next();
}

// Drops the TCP connection without a WebSocket close frame; a test that wants an orderly end calls
// close() first.
WsTestClient::~WsTestClient() {
    error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

void WsTestClient::send_text(std::string_view text) { impl_->write(text, true); }
void WsTestClient::send_binary(std::string_view bytes) { impl_->write(bytes, false); }
void WsTestClient::send_text_start(std::string_view text) { impl_->write(text, true, false); }

std::optional<std::string> WsTestClient::receive(std::chrono::milliseconds timeout) {
    // The outcome is read from the state, not from the result: a queued frame wins over closed,
    // and neither of them means a timeout.
    run_until(
        impl_->context, [&] { return !impl_->frames.empty() || impl_->closed; }, timeout);
    if (!impl_->frames.empty()) {
        std::string frame = std::move(impl_->frames.front());
        impl_->frames.pop_front();
        return frame;
    }
    if (impl_->closed) throw WebSocketClosed("the server closed the connection");
    return std::nullopt;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    run_until(
        impl_->context, [&] { return impl_->closed; }, timeout);
    // Also done after a timeout, so a later receive() returns only frames that came after this
    // call.
    impl_->frames.clear();
    return impl_->closed;
}

bool WsTestClient::close() {
    if (impl_->closed) return false;
    bool done = false;
    impl_->ws.async_close(websocket::close_code::normal, [&](const error_code&) { done = true; });
    // Waits for both the close operation and the pending read to end. A data frame arriving in
    // between does not satisfy this, because read_next sets reading again within the same handler,
    // before the condition is checked.
    const bool answered = run_until(
        impl_->context, [&] { return done && !impl_->reading; }, impl_->timeout);
    // Set even when the server did not answer, so later calls of receive() throw instead of
    // waiting.
    impl_->closed = true;
    return answered;
}

unsigned WsTestClient::close_code() const { return impl_->ws.reason().code; }

std::string WsTestClient::close_reason() const {
    const auto& reason = impl_->ws.reason().reason;
    return {reason.data(), reason.size()};
}

}  // namespace tickwell::testing
