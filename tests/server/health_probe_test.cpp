/*
 * Checks what the HTTP health probe reports for good, odd, missing and refused answers. For the
 * table of replies, a one-shot loopback server plays the peer on its own thread while the probe
 * runs on the test's thread, and the resulting JSON is compared by `url`, `reachable` and `error`.
 * Every such server needs one connection before it is destroyed, as its thread otherwise stays in
 * accept and the join waits for it.
 */
#include "server/local_setup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tickwell::server::local_setup {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A one-connection loopback server that answers with canned bytes after reading the
// request head. `reply` empty with `hang` keeps the connection open without answering;
// `reply` empty without `hang` closes it at once.
class CannedServer {
public:
    // Port 0 lets the system pick a free port. The acceptor listens once constructed, so a probe
    // may connect before the thread reaches accept.
    CannedServer(std::string reply, bool hang)
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, reply = std::move(reply), hang] {
            tcp::socket socket(context_);
            acceptor_.accept(socket);
            if (!reply.empty() || hang) {
                asio::streambuf head;
                boost::system::error_code ignored;
                asio::read_until(socket, head, "\r\n\r\n", ignored);
                asio::write(socket, asio::buffer(reply), ignored);
            }
            // Keeps the socket in scope, and so open, until the destructor runs; without this wait
            // the silent case would look like the closed one.
            if (hang) done_.get_future().wait();
        });
    }
    ~CannedServer() {
        // Must come before the join, since a hanging thread ends only after the promise is set.
        done_.set_value();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::promise<void> done_;
    std::thread thread_;
};

Json probe(unsigned short port, double timeout = 1.0) {
    return probe_http("localhost", port, "/health", timeout);
}

TEST(HealthProbe, ReportsEachKindOfAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        bool hang;
        bool reachable;
        const char* error_part;  // null: error is null
    };
    // A 204 is the middle case: not reachable, yet with a null error.
    const std::vector<Case> cases = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", false, true, nullptr},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, false, nullptr},
        {"unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false,
         false, "HTTP Error 503: Service Unavailable"},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, false, ""},
        {"closed", "", false, false, ""},
        {"silent", "", true, false, "timed out"},
    };
    for (const auto& c : cases) {
        CannedServer server(c.reply, c.hang);
        const Json result = probe(server.port(), 0.3);
        EXPECT_EQ(result["url"], "http://localhost:" + std::to_string(server.port()) + "/health");
        EXPECT_EQ(result["reachable"], c.reachable) << c.name;
        if (c.error_part == nullptr) {
            EXPECT_TRUE(result["error"].is_null()) << c.name << ": " << result.dump();
        } else {
            ASSERT_TRUE(result["error"].is_string()) << c.name;
            const auto error = result["error"].get<std::string>();
            EXPECT_FALSE(error.empty()) << c.name;
            // An empty `error_part` is found in any string, so those cases ask only for some
            // non-empty error text.
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST(HealthProbe, RefusedConnectionIsReportedNotThrown) {
    unsigned short port = 0;
    {
        // The acceptor closes with this block, leaving a port number on which nothing listens.
        asio::io_context context;
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
    }
    const Json result = probe(port);
    EXPECT_EQ(result["reachable"], false);
    EXPECT_FALSE(result["error"].get<std::string>().empty());
}

TEST(HealthProbe, LocalServerUrlNamesTheScheme) {
    // Another scheme is refused before any connection is made.
    const Json result = probe_local_server(1.0, "https");
    EXPECT_EQ(
        json::write(result, json::Style::Compact),
        R"({"reachable":false,"url":"https://localhost:5005/health","error":"unsupported URL scheme 'https'"})");
}

}  // namespace
}  // namespace tickwell::server::local_setup
