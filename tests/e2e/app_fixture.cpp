/*
 * Runs tws-sim and tickwell as child processes around a test and gives the test ways to talk to
 * both. The simulator starts first, because tickwell counts as started only once it reports a
 * connection to it. Tests steer the simulator by lines on its standard input and output, and reach
 * tickwell over HTTP, WebSocket and its output file. TearDown stops both and prints what they
 * wrote if the test failed.
 */
#include "e2e/app_fixture.hpp"

#include "support/eventually.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iostream>
#include <sstream>

namespace tickwell::testing {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Start-up and reconnection are slower under the sanitizers; these are upper bounds only.
constexpr auto START_TIMEOUT = 30s;
constexpr auto ANSWER_TIMEOUT = 10s;

// Steps back one newline per round. The extra round is for the newline that ends the text: with
// "a\nb\nc\n" and 2 lines it finds the newlines at 5, 3 and 1 and returns "b\nc\n".
std::string tail_of(const std::string& text, std::size_t max_lines) {
    std::size_t at = text.size();
    for (std::size_t lines = 0; lines <= max_lines; ++lines) {
        // Without this check at - 1 would wrap around to the largest size.
        if (at == 0) return text;
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
    }
    return text.substr(at + 1);
}

}  // namespace

bool someone_listens(unsigned short port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// A refused connection or a timeout counts as "not yet", so this can be polled while tickwell
// starts.
bool EndToEndTest::health_answers() {
    try {
        return http_request(APP_PORT, "GET", "/health", {}, 2s).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

void EndToEndTest::start_both(ChildProcess::Options app) {
    // Must come before the start: another program on this port could answer the health check in
    // tickwell's place.
    ASSERT_FALSE(someone_listens(APP_PORT))
        << "port " << APP_PORT << " is in use by another program; these tests need it free";
    start_sim();
    // A failed ASSERT in start_sim() leaves only that function, so the failure has to be checked
    // here.
    if (HasFatalFailure()) return;
    start_app(std::move(app));
    // Also stops waiting when the process has ended, so an early exit is reported at once and not
    // after the whole timeout.
    ASSERT_TRUE(eventually([&] { return !app_->running() || health_answers(); }, START_TIMEOUT));
    ASSERT_TRUE(app_->running()) << "tickwell ended during start-up";
    ASSERT_TRUE(health_answers()) << "/health did not answer";
    ASSERT_TRUE(eventually([&] { return app_status().value("connected", false); }, START_TIMEOUT))
        << "tickwell did not connect to tws-sim";
}

void EndToEndTest::start_sim() {
    ASSERT_FALSE(someone_listens(WORKSTATION_PORT))
        << "port " << WORKSTATION_PORT << " is in use by another program; these tests need it free";
    sim_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {TWS_SIM_EXECUTABLE, "--port", std::to_string(WORKSTATION_PORT), "--stocks", "8",
                 "--rate", "20", "--duration", "300"},
        .environment = {},
        .pipe_stdin = true,
        .pipe_stdout = true,
        .output_file = home_.path() / "tws-sim.err"});
    ASSERT_TRUE(
        wait_sim_line("listening 127.0.0.1 " + std::to_string(WORKSTATION_PORT), START_TIMEOUT))
        << "tws-sim did not start";
}

// Overwrites three of the options; the others, such as a terminal or ignored signals, stay as the
// caller set them.
void EndToEndTest::start_app(ChildProcess::Options app) {
    app.argv = {TICKWELL_EXECUTABLE};
    app.environment = {{"HOME", home_.path().string()}};
    app.output_file = home_.path() / "tickwell.out";
    app_ = std::make_unique<ChildProcess>(std::move(app));
}

void EndToEndTest::TearDown() {
    // Read before stop(), after which neither program would be running whatever had happened in
    // the test.
    const bool app_alive = app_ && app_->running();
    const bool sim_alive = sim_ && sim_->running();
    const int app_status_code = app_ ? app_->stop() : 0;
    const int sim_status_code = sim_ ? sim_->stop() : 0;
    if (app_ && !app_ends_in_test_) {
        EXPECT_TRUE(app_alive) << "tickwell ended by itself: "
                               << describe_wait_status(app_status_code);
    }
    if (sim_) {
        EXPECT_TRUE(sim_alive) << "tws-sim ended by itself: "
                               << describe_wait_status(sim_status_code);
    }
    // Comes after both stops, which join the reader threads, so the captured lines are complete.
    if (HasFailure()) report_outputs();
}

void EndToEndTest::report_outputs() {
    std::cerr << "--- tickwell output (last lines) ---\n"
              << tail_of(read_file(home_.path() / "tickwell.out"), 60);
    if (app_) {
        const auto lines = app_->lines();  // on a terminal
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
            std::cerr << lines[i] << '\n';
        }
    }
    std::cerr << "--- tws-sim output ---\n";
    if (sim_) {
        for (const std::string& line : sim_->lines()) std::cerr << line << '\n';
    }
    std::cerr << read_file(home_.path() / "tws-sim.err") << "---\n";
}

std::unique_ptr<WsTestClient> EndToEndTest::connect_client() {
    auto client = std::make_unique<WsTestClient>(APP_PORT);
    const auto greeting = client->receive(ANSWER_TIMEOUT);
    EXPECT_EQ(greeting.value_or("(nothing)"), R"({"_status": "connected"})");
    return client;
}

std::string EndToEndTest::sim_command(std::string_view command) {
    // Taken before the command is sent, so that an older line with the same prefix is not mistaken
    // for the answer.
    const std::size_t from = sim_->line_count();
    EXPECT_TRUE(sim_->write_line(command)) << "tws-sim no longer reads its commands";
    const std::string answer_prefix =
        command == "status" ? "status " : "ok " + std::string(command);
    const auto answer = wait_sim_line(answer_prefix, ANSWER_TIMEOUT, from);
    EXPECT_TRUE(answer.has_value()) << "tws-sim did not answer " << command;
    return answer.value_or("");
}

// Splits the status line at spaces and reads the number behind "name=": for "subscriptions", the
// word "subscriptions=8" gives 8. A missing name fails the test and gives -1.
long EndToEndTest::sim_status(std::string_view name) {
    std::istringstream words(sim_command("status"));
    const std::string wanted = std::string(name) + "=";
    std::string word;
    while (words >> word) {
        if (word.starts_with(wanted)) return std::stol(word.substr(wanted.size()));
    }
    ADD_FAILURE() << "tws-sim's status has no " << name;
    return -1;
}

std::optional<std::string> EndToEndTest::wait_sim_line(std::string_view prefix,
                                                       std::chrono::milliseconds timeout,
                                                       std::size_t from) {
    return sim_->wait_for_line([&](std::string_view line) { return line.starts_with(prefix); },
                               timeout, from);
}

// Relies on the simulator printing its "final" lines before the "ok final" that sim_command()
// waits for; by then they are all in lines().
std::map<std::string, std::pair<double, double>> EndToEndTest::sim_final_values() {
    const std::size_t from = sim_->line_count();
    sim_command("final");
    std::map<std::string, std::pair<double, double>> finals;
    const auto lines = sim_->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string kind;
        std::string symbol;
        double seq = 0;
        double stamp = 0;
        // Lines that lack the four fields are skipped, among them the answer "ok final" itself.
        if (words >> kind >> symbol >> seq >> stamp && kind == "final")
            finals[symbol] = {seq, stamp};
    }
    return finals;
}

Json EndToEndTest::app_status() {
    try {
        return Json::parse(http_request(APP_PORT, "GET", "/status", {}, 2s).body);
    } catch (const std::exception&) {
        // An empty object lets callers use value() with a default while tickwell does not answer
        // yet.
        return Json::object();
    }
}

bool EndToEndTest::wait_app_output(std::string_view text, std::chrono::milliseconds timeout) {
    return eventually(
        [&] { return read_file(home_.path() / "tickwell.out").find(text) != std::string::npos; },
        timeout);
}

}  // namespace tickwell::testing
