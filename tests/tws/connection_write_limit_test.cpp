#include "tws/tws_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tickwell::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A workstation that accepts the connection and then reads nothing: once the socket's buffers
// are full, a write never completes. The connection ends with a reason instead of holding
// every later message (and the time limits of their requests) in its queue.
TEST(TwsConnection, AWriteThePeerNeverTakesEndsTheConnection) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    silent.async_accept(peer, [](boost::system::error_code) {});

    auto connection = std::make_shared<TwsConnection>(
        io.get_executor(), PacingOptions{1'000'000, std::chrono::seconds(1)}, 300ms);
    std::optional<std::string> ended;
    asio::co_spawn(io, connection->open("127.0.0.1", silent.local_endpoint().port(), "API"),
                   [&](std::exception_ptr error) {
                       ASSERT_FALSE(error);
                       connection->start([](const auto&) {},
                                         [&](const std::string& reason) { ended = reason; });
                       // Far more than loopback buffers hold.
                       const std::string payload(64 * 1024, 'x');
                       for (int i = 0; i < 1000; ++i)
                           connection->send(OWN_LANE, payload, MessageKind::request);
                   });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < give_up) io.run_for(50ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "TWS/IB Gateway took nothing that was sent for 0.3 s");
}

// Reads what the peer's socket holds now; returns how many bytes.
std::size_t drain(asio::ip::tcp::socket& peer) {
    std::size_t total = 0;
    char buffer[64 * 1024];
    boost::system::error_code error;
    while (!error) total += peer.read_some(asio::buffer(buffer), error);
    return total;
}

// The limit of a write expires while the loop is held, and meanwhile the peer takes what was
// sent: when the loop runs again, one turn finds both the write done and the limit expired,
// and the write's completion runs first. The expiry queued behind it must not end the
// connection.
TEST(TwsConnection, AWriteThatCompletesAsItsLimitExpiresKeepsTheConnection) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    acceptor.async_accept(peer, [](boost::system::error_code) {});
    constexpr auto limit = 200ms;
    auto connection = std::make_shared<TwsConnection>(
        io.get_executor(), PacingOptions{1'000'000'000, std::chrono::seconds(1)}, limit);
    bool opened = false;
    std::optional<std::string> ended;
    asio::co_spawn(io, connection->open("127.0.0.1", acceptor.local_endpoint().port(), ""),
                   [&](std::exception_ptr error) {
                       ASSERT_FALSE(error);
                       opened = true;
                       connection->start([](const auto&) {},
                                         [&](const std::string& reason) { ended = reason; });
                   });
    while (!opened || !peer.is_open()) io.run_one();
    peer.non_blocking(true);

    // Far more than loopback buffers hold: the loop runs until a write waits for room.
    const std::string payload(1000, 'x');
    constexpr std::size_t messages = 20'000;
    for (std::size_t i = 0; i < messages; ++i)
        connection->send(OWN_LANE, payload, MessageKind::request);
    while (io.poll() > 0) {}
    std::this_thread::sleep_for(limit + 100ms);
    std::size_t received = drain(peer);
    std::this_thread::sleep_for(10ms);
    received += drain(peer);

    const std::size_t sent = messages * (4 + payload.size());
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ended && received < sent && std::chrono::steady_clock::now() < give_up) {
        io.poll();
        received += drain(peer);
    }
    EXPECT_FALSE(ended) << *ended;
    EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace tickwell::tws
