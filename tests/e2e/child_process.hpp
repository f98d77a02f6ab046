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
        bool pipe_stdin = false;            // else /dev/null
        bool pipe_stdout = false;           // lines collected; else into `output_file`
        std::filesystem::path output_file;  // standard error, and standard output unless piped
        // Standard error is a pipe whose reader has gone, as after `2>&1 | head -c1`.
        bool stderr_reader_gone = false;
        // Standard error is a pipe that nobody reads (a supervisor's, a paused pager's), shrunk
        // to one page so that it is full after a few dozen lines.
        bool stderr_never_read = false;
        // The program starts with standard output and error closed, as some supervisors start
        // their programs.
        bool close_stdout_and_stderr = false;
        // Signals the program starts with ignored, as a shell's background job starts with
        // SIGINT ignored and a program under nohup with SIGHUP.
        std::vector<int> ignored_signals{};
        // Runs the program as a person runs it in a terminal window: a new pseudo-terminal is
        // its controlling terminal and its standard input, output and error, and a stand-in
        // for the shell (the child itself, which passes the program's exit status on) runs it
        // as a job. What it prints is collected as lines and write_line() types; the settings
        // above for the standard streams are not used then.
        bool terminal = false;
        // With `terminal`: the shell keeps the foreground, so the program starts as a
        // background job (`program &`).
        bool start_in_background = false;
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line to the child's standard input (types it on the terminal); false when
    // the child no longer reads.
    bool write_line(std::string_view line);
    // Writes `bytes` as they are, such as a terminal's control characters.
    bool write(std::string_view bytes);

    // With `terminal`: the shell takes the terminal's foreground, so the program is a
    // background job, or hands it back; true once the foreground is as asked.
    bool move_to_background();
    bool move_to_foreground();
    // The program's state letter in /proc: 'S' sleeping, 'T' stopped, ...; '?' when gone.
    char state() const;
    // The program's process id.
    pid_t pid() const { return program_pid_; }

    // Number of standard output lines received so far.
    std::size_t line_count() const;
    // The first line from index `from` on that `match` accepts, waiting up to `timeout`.
    std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                             std::chrono::milliseconds timeout,
                                             std::size_t from = 0) const;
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

    bool move_foreground(char command);

    pid_t pid_ = -1;
    pid_t program_pid_ = -1;  // the program: the child itself, or the job of its terminal's shell
    std::optional<int> status_;
    int stdin_fd_ = -1;
    int terminal_fd_ = -1;       // the pseudo-terminal's master side
    int job_control_fd_ = -1;    // commands to the shell
    int unread_stderr_fd_ = -1;  // the reading end of a standard error that nobody reads
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// "signal 15" or "exit code 1": a wait status in words.
std::string describe_wait_status(int status);

}  // namespace tickwell::testing
