#include "e2e/app_fixture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <filesystem>
#include <sstream>
#include <string>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path log_file_of(const TempFolder& home) {
    return home.path() / "Library" / "Logs" / "Tickwell" / "Tickwell.log";
}

// Standard error is a pipe whose reader has gone (`tickwell 2>&1 | head -c1`): every log line
// fails to reach it, and tickwell runs on, its log file complete. The fixture checks at the
// end that it still runs.
class ClosedOutputTest : public EndToEndTest {
protected:
    void SetUp() override {
        ChildProcess::Options app;
        app.stderr_reader_gone = true;
        start_both(std::move(app));
    }
};

TEST_F(ClosedOutputTest, LogLinesThatCannotBeWrittenDoNotEndTheProgram) {
    const auto log_file = log_file_of(home());
    EXPECT_TRUE(health_answers());
    EXPECT_TRUE(eventually(
        [&] { return read_file(log_file).find("HTTP GET /health") != std::string::npos; }, 10s));
    EXPECT_NE(read_file(log_file).find("Starting menu bar (main thread)"), std::string::npos);
}

// Standard error is a pipe that nobody reads (a supervisor's, `tickwell 2>&1 | less` left
// paused): it is full after a few dozen lines, and still every request is answered at once and
// accounted for in the log file, logged or counted.
class UnreadOutputTest : public EndToEndTest {
protected:
    void SetUp() override {
        ChildProcess::Options app;
        app.stderr_never_read = true;
        start_both(std::move(app));
    }

    // The /health requests that the log file accounts for: its request lines, and the counts
    // of those that were over the bound (no other path is asked meanwhile).
    std::size_t health_requests_in_log() const {
        std::istringstream lines(read_file(log_file_of(home())));
        std::size_t requests = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with("  server  HTTP GET /health")) {
                ++requests;
            } else if (const auto at = line.find("  server  ");
                       at != std::string::npos &&
                       line.find(" HTTP request lines were not logged") != std::string::npos) {
                requests += std::stoul(line.substr(at + 10));
            }
        }
        return requests;
    }
};

TEST_F(UnreadOutputTest, EveryRequestIsAnsweredAtOnceAndAccountedForInTheLog) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    constexpr std::size_t REQUESTS = 3000;
    const std::size_t before = health_requests_in_log();
    // One kept-alive connection: no new connection's handshake adds its own delays.
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect({asio::ip::make_address("127.0.0.1"), APP_PORT});
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        http::response<http::string_body> response;
        boost::system::error_code error;
        stream.expires_after(5s);
        http::async_write(stream, request, [&](boost::system::error_code failure, std::size_t) {
            error = failure;
            if (!error) {
                http::async_read(stream, buffer, response,
                                 [&](boost::system::error_code end, std::size_t) { error = end; });
            }
        });
        context.restart();
        context.run();
        ASSERT_FALSE(error) << "request " << i << ": " << error.message();
        ASSERT_EQ(response.result_int(), 200u) << "request " << i;
        ASSERT_LT(std::chrono::steady_clock::now() - asked, 1s) << "request " << i;
    }
    EXPECT_TRUE(eventually([&] { return health_requests_in_log() - before == REQUESTS; }, 10s))
        << health_requests_in_log() - before << " of " << REQUESTS;
}

// A supervisor that starts the program with standard output and error closed: they are held
// open on /dev/null, so the log file and the loops' descriptors do not land on them, and the
// log file holds nothing but log lines.
class ClosedDescriptorsTest : public EndToEndTest {
protected:
    void SetUp() override {
        ChildProcess::Options app;
        app.close_stdout_and_stderr = true;
        start_both(std::move(app));
    }
};

TEST_F(ClosedDescriptorsTest, StandardOutputAndErrorAreHeldOnDevNull) {
    const std::string descriptors = "/proc/" + std::to_string(app().pid()) + "/fd/";
    for (const char* fd : {"1", "2"}) {
        EXPECT_EQ(std::filesystem::read_symlink(descriptors + fd).string(), "/dev/null") << fd;
    }
    EXPECT_TRUE(health_answers());
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(log_file_of(home())).find("HTTP GET /health") != std::string::npos;
        },
        10s));
    std::istringstream lines(read_file(log_file_of(home())));
    for (std::string line; std::getline(lines, line);) {
        // "YYYY-MM-DD HH:MM:SS  LEVEL"
        const bool stamped = line.size() > 21 && line[4] == '-' && line[7] == '-' &&
                             line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
                             line.substr(19, 2) == "  ";
        EXPECT_TRUE(stamped) << line;
    }
}

}  // namespace
}  // namespace tickwell::testing
