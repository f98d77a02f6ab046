#include "server/http/server.hpp"

#include "server/http/app.hpp"
#include "server/http/websocket.hpp"
#include "serving_thread.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/ws_test_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace tickwell::server::http {
namespace {

namespace asio = boost::asio;
using server::testing::ServingThread;
using server::testing::test_server_options;
using tickwell::testing::eventually;
using tickwell::testing::http_request;
using tickwell::testing::raw_exchange;

// Sends one GET /hello on a connection of the test's own and returns the first bytes of the
// answer, or nothing after five seconds.
std::string ask_hello(asio::io_context& context, asio::ip::tcp::socket& socket) {
    asio::write(socket,
                asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    std::array<char, 512> answer{};
    std::size_t received = 0;
    socket.async_read_some(asio::buffer(answer),
                           [&](const boost::system::error_code&, std::size_t n) { received = n; });
    context.restart();
    context.run_for(std::chrono::seconds(5));
    return std::string(answer.data(), received);
}

std::shared_ptr<App> plain_app() {
    auto app = std::make_shared<App>("Test");
    app->add_route("/hello", [](const Request&) { return Response::text(200, "hello"); });
    app->add_route("/fail",
                   [](const Request&) -> Response { throw std::runtime_error("handler broke"); });
    return app;
}

TEST(HttpServer, AnswersOnlyLoopbackHostNames) {
    ServingThread serving(plain_app());
    EXPECT_EQ(http_request(serving.port(), "GET", "/hello").body, "hello");
    EXPECT_EQ(http_request(serving.port(), "GET", "/hello", {{"Host", "localhost:5005"}}).status,
              200u);
    const auto refused =
        http_request(serving.port(), "GET", "/hello", {{"Host", "attacker.example:5005"}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Invalid host header");
    const std::string no_host = raw_exchange(serving.port(), "GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(no_host.starts_with("HTTP/1.0 400")) << no_host;
}

TEST(HttpServer, FailedHandlerGetsTheGenericAnswer) {
    auto app = plain_app();
    app->add_middleware([](const Request& request, const Handler& next) {
        Response response = next(request);
        response.set_header("Cache-Control", "no-store");
        return response;
    });
    ServingThread serving(app);
    const auto reply = http_request(serving.port(), "GET", "/fail");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Internal Server Error");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Cache-Control"), std::nullopt);  // made outside the middlewares
    EXPECT_EQ(http_request(serving.port(), "GET", "/hello").status, 200u);  // the server goes on
}

TEST(HttpServer, KeepsConnectionsAliveAndRefusesMalformedRequests) {
    ServingThread serving(plain_app());
    const std::string two =
        raw_exchange(serving.port(),
                     "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"
                     "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(two.find("HTTP/1.1 200"), 0u) << two;
    EXPECT_NE(two.find("HTTP/1.1 200", 10), std::string::npos) << two;

    EXPECT_TRUE(
        raw_exchange(serving.port(), "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));
    const std::string huge_header =
        "GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(64 * 1024, 'a') +
        "\r\n\r\n";
    EXPECT_TRUE(raw_exchange(serving.port(), huge_header).starts_with("HTTP/1.1 400"));
}

TEST(HttpServer, ClosesIdleConnections) {
    auto options = test_server_options();
    options.idle_timeout = std::chrono::milliseconds(100);
    ServingThread serving(plain_app(), options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(serving.port(), "", std::chrono::seconds(10)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpServer, ExitRequestedBeforeServingEndsServingAtOnce) {
    Server server(plain_app(), test_server_options());
    server.request_exit();
    server.serve();  // returns: nothing to wait for
    EXPECT_NE(server.port(), 0);
    EXPECT_TRUE(server.loop()->closed());
}

TEST(HttpServer, ServeReturnsAfterEveryConnectionsCleanUp) {
    std::atomic<bool> connected = false;
    std::atomic<bool> cleaned_up = false;
    auto app = plain_app();
    app->add_websocket_route("/stream",
                             [&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
                                 co_await ws->accept();
                                 connected = true;
                                 // The stop cancels the handler, which then cleans up.
                                 try {
                                     for (;;) co_await ws->receive();
                                 } catch (const boost::system::system_error&) {}
                                 co_await asio::this_coro::reset_cancellation_state();
                                 // A clean-up that takes a while, as releasing subscriptions at the
                                 // provider does.
                                 asio::steady_timer pause(co_await asio::this_coro::executor,
                                                          std::chrono::milliseconds(200));
                                 co_await pause.async_wait(asio::use_awaitable);
                                 cleaned_up = true;
                             });
    ServingThread serving(app);
    tickwell::testing::WsTestClient client(serving.port());
    asio::io_context context;
    asio::ip::tcp::socket idle(context);  // a kept-alive HTTP connection without a request
    idle.connect({asio::ip::make_address("127.0.0.1"), serving.port()});
    ASSERT_TRUE(eventually([&] { return connected.load(); }));

    serving.stop();
    EXPECT_TRUE(cleaned_up);
    EXPECT_TRUE(client.wait_closed());
}

// HTTP and WebSocket connections count together against the cap; one more is closed
// without an answer, and a connection that ends makes room again.
TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
    auto app = plain_app();
    app->add_websocket_route("/stream", [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
        co_await ws->accept();
        for (;;) co_await ws->receive();
    });
    auto options = test_server_options();
    options.max_connections = 2;
    options.idle_timeout = std::chrono::seconds(60);
    ServingThread serving(app, options);
    tickwell::testing::WsTestClient stream(serving.port());
    asio::io_context context;
    asio::ip::tcp::socket kept_alive(context);  // a kept-alive HTTP connection, answered once
    kept_alive.connect({asio::ip::make_address("127.0.0.1"), serving.port()});
    EXPECT_TRUE(ask_hello(context, kept_alive).starts_with("HTTP/1.1 200"));

    EXPECT_THROW(http_request(serving.port(), "GET", "/hello"), std::exception);
    EXPECT_THROW(tickwell::testing::WsTestClient{serving.port()}, std::exception);

    kept_alive.close();
    EXPECT_TRUE(eventually([&] {
        try {
            return http_request(serving.port(), "GET", "/hello").status == 200u;
        } catch (const std::exception&) {
            return false;
        }
    }));
}

// A client that asks for a reply and does not read it: the reply waits in the server.
class UnreadReply {
public:
    UnreadReply(unsigned short port, std::string_view target)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const std::string request =
            "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(::send(fd_, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
    }
    ~UnreadReply() { ::close(fd_); }
    UnreadReply(const UnreadReply&) = delete;
    UnreadReply& operator=(const UnreadReply&) = delete;

    // The server has closed the connection (whatever of the reply it had sent).
    bool closed() const {
        pollfd polled{fd_, POLLRDHUP, 0};
        return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    int fd_;
};

// HTTP replies count against the budget for all clients until they have been written: clients
// that do not read theirs hold at most the budget. A reply that would pass it goes unanswered
// when its connection would hold the most, and otherwise makes room by cutting a connection
// that holds more.
TEST(HttpServer, UnreadRepliesStayWithinTheBudget) {
    constexpr std::size_t LARGE = 8 << 20;  // more than the kernel takes in
    auto app = plain_app();
    app->add_route("/large",
                   [](const Request&) { return Response::text(200, std::string(LARGE, 'l')); });
    app->add_route("/smaller",
                   [](const Request&) { return Response::text(200, std::string(LARGE / 2, 's')); });
    auto options = test_server_options();
    options.client_memory_budget = 5 * LARGE / 2;  // two unread replies, not three
    options.header_timeout = std::chrono::seconds(30);
    ServingThread serving(app, options);
    std::vector<std::unique_ptr<UnreadReply>> unread;
    const auto closed = [&] {
        return std::count_if(unread.begin(), unread.end(),
                             [](const auto& reply) { return reply->closed(); });
    };
    for (int i = 0; i < 4; ++i)
        unread.push_back(std::make_unique<UnreadReply>(serving.port(), "/large"));
    EXPECT_TRUE(eventually([&] { return closed() == 2; }));

    const auto smaller =
        http_request(serving.port(), "GET", "/smaller", {}, std::chrono::seconds(10));
    EXPECT_EQ(smaller.body.size(), LARGE / 2);
    EXPECT_TRUE(eventually([&] { return closed() == 3; }));
    EXPECT_EQ(http_request(serving.port(), "GET", "/hello").body, "hello");
}

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER_BUILD
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER_BUILD
#endif
#endif

// Out of descriptors, the server pauses between accepts and reports the failure once; it
// takes the waiting connection as soon as a descriptor is free again.
TEST(HttpServer, AcceptFailuresAreRetriedAndReportedOnce) {
#if defined(ADDRESS_SANITIZER_BUILD)
    // The sanitizer build's type checks test memory through a pipe of their own, which
    // cannot be opened while descriptors are exhausted: they would report a fault that is not.
    GTEST_SKIP() << "needs free file descriptors in the sanitizer build";
#endif
    ServingThread serving(plain_app());
    asio::io_context context;
    asio::ip::tcp::socket waiting(context);
    waiting.open(asio::ip::tcp::v4());
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);

    tickwell::testing::LogCapture log;
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor for anyone
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    waiting.connect({asio::ip::make_address("127.0.0.1"), serving.port()});
    // Several retry pauses: a server that reported every failed try would have done so
    // again meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    const std::string reported = log.text();

    const std::string answer = ask_hello(context, waiting);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    const std::string line =
        "WARNING   server.http  Accept failed: Too many open files (retrying every 100 ms)\n";
    EXPECT_TRUE(reported.ends_with(line)) << reported;
    EXPECT_EQ(reported.find("Accept failed"), reported.rfind("Accept failed")) << reported;
}

TEST(HttpServer, RestartBindsTheSamePortAgain) {
    unsigned short port = 0;
    {
        ServingThread first(plain_app());
        port = first.port();
        // The server closes first, so its side of the connection waits in TIME_WAIT.
        EXPECT_EQ(http_request(port, "GET", "/hello", {{"Connection", "close"}}).status, 200u);
    }
    auto options = test_server_options();
    options.port = port;
    ServingThread second(plain_app(), options);
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(http_request(port, "GET", "/hello").body, "hello");
}

}  // namespace
}  // namespace tickwell::server::http
