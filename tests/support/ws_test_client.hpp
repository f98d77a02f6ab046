#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Blocking HTTP and WebSocket clients for tests against servers on 127.0.0.1. Every wait
// has a time limit; nothing here waits for a fixed time.
namespace tickwell::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    HeaderList headers;
    std::string body;

    // The first header of that name (compared without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// A loopback port that was free a moment ago, for a server that cannot be given port 0.
unsigned short free_loopback_port();

// One request on a new connection. Unless `headers` names one, the Host header is
// "127.0.0.1:<port>". Throws std::runtime_error on a failure or after `timeout`.
HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const HeaderList& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Writes `bytes` as they are and returns everything the server sends until it closes the
// connection, or until `timeout`.
std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The server answered the upgrade request with an HTTP status instead of switching.
struct HandshakeRefused : std::runtime_error {
    explicit HandshakeRefused(unsigned status_code);
    unsigned status;
};

// The server closed the WebSocket connection.
struct WebSocketClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A WebSocket client. Frames are read only while a call of this object waits, so a client
// that is not asked to receive stops reading, as a stalled peer would.
class WsTestClient {
public:
    struct Options {
        std::string target = "/stream";
        HeaderList headers;
        // Size of the socket's receive buffer; 0 keeps the system's.
        int receive_buffer_bytes = 0;
        std::chrono::milliseconds timeout = std::chrono::seconds(5);
    };

    // Connects and completes the handshake; throws HandshakeRefused when refused.
    explicit WsTestClient(unsigned short port);
    WsTestClient(unsigned short port, Options options);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    // Sends the start of a text message in a frame without the final flag: the message stays
    // unfinished until the next send_text() ends it.
    void send_text_start(std::string_view text);

    // The next text frame, or nothing when none comes within `timeout`. Throws
    // WebSocketClosed once the server has closed the connection and no frame is left.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Reads (and drops) frames until the server closes; false when it has not closed
    // within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Closes from this side and waits for the server's answer; true when the server answered
    // and closed the connection in time.
    bool close();

    // The code and the reason of the server's close frame; 0 and empty while none has been read.
    unsigned close_code() const;
    std::string close_reason() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tickwell::testing
