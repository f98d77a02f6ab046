#include "app/local_server_service.hpp"

#include "menubar/menubar_stack.hpp"
#include "menubar/menubar_test_access.hpp"
#include "server/tickwell_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"
#include "ui/headless_backend.hpp"
#include "ui/headless_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace tickwell::app {
namespace {

namespace asio = boost::asio;
using testing::FakeProvider;
using MenuBarAccess = menubar::TickwellMenuBarTestAccess;

class LocalServerServiceTest : public menubar::MenuBarStack {
protected:
    LocalServerServiceTest() { build_stack({}, system_clock()); }

    std::unique_ptr<LocalServerService> service(
        unsigned short port,
        std::chrono::milliseconds stop_wait = std::chrono::milliseconds(1000)) {
        LocalServerService::Options options;
        options.port = port;
        options.stop_wait = stop_wait;
        return std::make_unique<LocalServerService>(*server_, *menubar_, options);
    }
};

// A WebSocket client on /stream that answers the server's close frame but keeps its socket
// open, as a peer that never finishes the closing handshake does. Frames of its own are
// written by hand: masked with a zero key, so the payload goes as it is.
class CloseAnsweringClient {
public:
    explicit CloseAnsweringClient(unsigned short port) : socket_(context_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket_,
                    asio::buffer(std::string_view(
                        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n")));
        const std::size_t header = asio::read_until(socket_, buffer_, "\r\n\r\n");
        buffer_.consume(header);
        reader_ = std::thread([this] { answer_close(); });
    }

    ~CloseAnsweringClient() {
        ::shutdown(socket_.native_handle(), SHUT_RDWR);  // ends a read still waiting
        reader_.join();
    }

    CloseAnsweringClient(const CloseAnsweringClient&) = delete;
    CloseAnsweringClient& operator=(const CloseAnsweringClient&) = delete;

    void send_text(std::string_view text) { write_frame(0x1, text); }
    bool answered_close() const { return answered_; }

private:
    void write_frame(unsigned char opcode, std::string_view payload) {
        std::string frame{static_cast<char>(0x80 | opcode),
                          static_cast<char>(0x80 | payload.size())};
        frame.append(4, '\0');
        frame.append(payload);
        asio::write(socket_, asio::buffer(frame));
    }

    // Reads the server's frames (never masked) up to its close frame and echoes that one.
    void answer_close() {
        boost::system::error_code error;
        for (;;) {
            std::array<unsigned char, 2> head{};
            read_exactly(asio::buffer(head), error);
            if (error) return;
            std::size_t length = head[1] & 0x7f;
            const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extended > 0) {
                length = 0;
                std::array<unsigned char, 8> bytes{};
                read_exactly(asio::buffer(bytes.data(), extended), error);
                for (std::size_t i = 0; i < extended; ++i) length = length << 8 | bytes[i];
            }
            std::string payload(length, '\0');
            read_exactly(asio::buffer(payload), error);
            if (error) return;
            if ((head[0] & 0x0f) == 0x8) {
                write_frame(0x8, payload);
                answered_ = true;
                return;
            }
        }
    }

    // Fills `out`, first from what is buffered already.
    void read_exactly(asio::mutable_buffer out, boost::system::error_code& error) {
        if (buffer_.size() < out.size()) {
            asio::read(socket_, buffer_, asio::transfer_at_least(out.size() - buffer_.size()),
                       error);
            if (error) return;
        }
        asio::buffer_copy(out, buffer_.data());
        buffer_.consume(out.size());
    }

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    asio::streambuf buffer_;
    std::atomic<bool> answered_ = false;
    std::thread reader_;
};

TEST(TlsStatus, DisabledRecordHasItsKeysInOrder) {
    EXPECT_EQ(
        json::write(detail::_build_tls_status(std::nullopt, std::nullopt, nullptr, "disabled"),
                    json::Style::Compact),
        R"({"enabled":false,"cert_path":null,"key_path":null,"trusted":null,"source":"disabled","error":null})");
    EXPECT_EQ(detail::_build_tls_status("c.pem", "k.pem", true, "x")["enabled"], true);
    EXPECT_EQ(detail::_build_tls_status("c.pem", std::nullopt, true, "x")["enabled"], false);
}

TEST_F(LocalServerServiceTest, StartServesStopsAndRestarts) {
    const unsigned short port = testing::free_loopback_port();
    auto local = service(port);
    testing::LogCapture log;

    ASSERT_TRUE(local->start());
    EXPECT_TRUE(MenuBarAccess::server_running(*menubar_));
    EXPECT_EQ(server_->get_tls_status()["source"], "disabled");
    EXPECT_EQ(testing::http_request(port, "GET", "/health").status, 200u);
    const std::string started = log.text();
    EXPECT_NE(started.find("Local server running without TLS on loopback\n"), std::string::npos);
    EXPECT_NE(started.find("Local server ready at http://localhost:" + std::to_string(port) + "\n"),
              std::string::npos);

    // Already running: nothing more happens.
    EXPECT_TRUE(local->start());
    EXPECT_EQ(log.text().find("HTTP GET /health", started.size()), std::string::npos);

    ASSERT_TRUE(local->restart());
    EXPECT_TRUE(MenuBarAccess::server_running(*menubar_));
    EXPECT_EQ(testing::http_request(port, "GET", "/health").status, 200u);

    local->stop();
    EXPECT_FALSE(MenuBarAccess::server_running(*menubar_));
    EXPECT_THROW(testing::http_request(port, "GET", "/health", {}, std::chrono::milliseconds(500)),
                 std::runtime_error);
    driver_->run_posted();  // the ended thread's late notice changes nothing
    EXPECT_FALSE(MenuBarAccess::server_running(*menubar_));

    local->stop();  // nothing running: still a stopped notice, no failure
    EXPECT_FALSE(MenuBarAccess::server_running(*menubar_));
}

// A port that cannot be listened on is refused with one line that names the port and the
// reason, whether the port check found it taken or only the bind did.
TEST_F(LocalServerServiceTest, APortThatCannotBeListenedOnIsRefusedWithOneLine) {
    const unsigned short port = testing::free_loopback_port();
    const std::string port_text = std::to_string(port);
    const struct {
        const char* name;
        std::string host;
        bool holder_binds;  // another socket binds the port first
        bool holder_listens;
        std::string line;
    } cases[] = {
        {"a process listening on the port", "127.0.0.1", true, true,
         "port " + port_text + " is already used by another process"},
        {"a process that bound the port without listening", "127.0.0.1", true, false,
         "port " + port_text + " is already used by another process"},
        {"an address that is not this machine's", "192.0.2.1", false, false,
         "cannot listen on port " + port_text + ": Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        asio::ip::tcp::acceptor holder(context);
        if (c.holder_binds) {
            holder.open(asio::ip::tcp::v4());
            holder.bind({asio::ip::make_address("127.0.0.1"), port});
            if (c.holder_listens) holder.listen();
        }
        LocalServerService::Options options;
        options.host = c.host;
        options.port = port;
        LocalServerService local(*server_, *menubar_, options);
        testing::LogCapture log;
        EXPECT_FALSE(local.start());
        const std::string text = log.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(
            text.ends_with("  ERROR     __main__  Cannot start local server: " + c.line + "\n"))
            << text;
    }
}

TEST_F(LocalServerServiceTest, APortHeldByAnotherInstanceIsNamedSo) {
    const unsigned short port = testing::free_loopback_port();
    auto first = service(port);
    ASSERT_TRUE(first->start());
    auto second = service(port);
    testing::LogCapture log;
    EXPECT_FALSE(second->start());
    EXPECT_NE(log.text().find("is already used by another Tickwell instance\n"), std::string::npos);
    EXPECT_TRUE(MenuBarAccess::server_running(*menubar_));  // the refused start sent no notice
    first->stop();
}

// Two clients that never finish the closing handshake, one that answers the close frame but
// keeps its socket and one that reads nothing at all: with the service's own stop wait, the
// restart still finds the old server gone, and the clients' clean-ups have run.
TEST_F(LocalServerServiceTest, RestartSucceedsWithClientsStuckInTheClosingHandshake) {
    const unsigned short port = testing::free_loopback_port();
    auto local = service(port, LocalServerService::Options{}.stop_wait);
    ASSERT_TRUE(local->start());
    CloseAnsweringClient answering(port);
    answering.send_text(R"({"subscribe": ["MSFT"]})");
    testing::WsTestClient silent(port);
    silent.send_text(R"({"subscribe": ["AAPL"]})");
    ASSERT_TRUE(testing::eventually([&] { return provider_.calls().size() == 2; }));
    provider_.clear_calls();

    ASSERT_TRUE(local->restart());
    EXPECT_TRUE(answering.answered_close());
    EXPECT_EQ(testing::http_request(port, "GET", "/health").status, 200u);
    ASSERT_TRUE(testing::eventually([&] { return provider_.calls().size() == 2; }));
    auto calls = provider_.call_descriptions();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"unsubscribe AAPL", "unsubscribe MSFT"}));
    local->stop();
}

// A stop that gave up waiting leaves the old server thread finishing its clean-ups; until it
// has ended, no second server thread may start beside it.
TEST_F(LocalServerServiceTest, NoStartWhileThePreviousServerThreadStillCleansUp) {
    const unsigned short port = testing::free_loopback_port();
    auto local = service(port, std::chrono::milliseconds(100));
    ASSERT_TRUE(local->start());
    provider_.set_outcome(FakeProvider::Op::unsubscribe, FakeProvider::Outcome::wait());
    {
        testing::WsTestClient client(port);
        client.send_text(R"({"subscribe": ["AAPL"]})");
        ASSERT_TRUE(testing::eventually([&] { return provider_.calls().size() == 1; }));
    }

    local->stop();  // the connection's clean-up now waits on the provider
    ASSERT_TRUE(
        testing::eventually([&] { return provider_.waiting(FakeProvider::Op::unsubscribe) == 1; }));
    {
        testing::LogCapture log;
        EXPECT_FALSE(local->start());
        EXPECT_NE(
            log.text().find(
                "ERROR     __main__  Cannot start local server: the previous server thread is "
                "still shutting down\n"),
            std::string::npos)
            << log.text();
        EXPECT_FALSE(MenuBarAccess::server_running(*menubar_));
    }

    provider_.release(FakeProvider::Op::unsubscribe);
    ASSERT_TRUE(testing::eventually([&] { return local->start(); }));
    EXPECT_EQ(testing::http_request(port, "GET", "/health").status, 200u);
    local->stop();
}

}  // namespace
}  // namespace tickwell::app
