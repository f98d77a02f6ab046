#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tickwell::testing {

// A program started by a test: no shell, killed when the test process dies, and always
// stopped and reaped by the time the object is gone.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program's path
        // Variables set or replaced in the child's copy of this process's environment.
        std::vector<std::pair<std::string, std::string>> environment;
        bool pipe_stdin = false;   // else /dev/null
        bool pipe_stdout = false;  // lines collected; else into `output_file`
        std::filesystem::path output_file;  // standard error, and standard output unless piped
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line to the child's standard input; false when the child no longer reads.
    bool write_line(std::string_view line);

    // Number of standard output lines received so far.
    std::size_t line_count() const;
    // The first line from index `from` on that `match` accepts, waiting up to `timeout`.
    std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                             std::chrono::milliseconds timeout, std::size_t from = 0) const;
    std::vector<std::string> lines() const;

    // True while the child has not ended.
    bool running();
    // Waits up to `timeout` for the child to end by itself; its wait status, or nothing.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it and returns its
    // wait status (also when it had ended before).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void read_output(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// "signal 15" or "exit code 1": a wait status in words.
std::string describe_wait_status(int status);

}  // namespace tickwell::testing
