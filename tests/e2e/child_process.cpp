/*
 * Starts a program with fork and exec, its standard streams tied to pipes, files or a
 * pseudo-terminal, and lets a test feed, watch and stop it. With a terminal there are two
 * processes: a small shell, which is the direct child, and the program as its job. A reader thread
 * cuts the output into lines under a mutex and wakes those who wait for one. The exit status is
 * collected once and kept, and stop() ends the child before it joins the reader, which runs until
 * the output closes.
 */
#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tickwell::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* step) {
    throw std::system_error(errno, std::generic_category(), step);
}

// This process's environment with `overrides` set or replaced.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) {
            // The '=' must follow the name directly: an override of HOME replaces "HOME=/x" but
            // keeps "HOMEPATH=/x".
            replaced = replaced || (text.size() > name.size() && text.starts_with(name) &&
                                    text[name.size()] == '=');
        }
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

// The result points into `texts`, which must stay alive and unchanged until exec. The null at the
// end is what execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Setting the descriptor to -1 makes a second call harmless, and stop() may run twice: once by a
// test and once by the destructor.
void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child: plays the shell of a terminal window. It makes the terminal `tty_name` its
// controlling terminal in a new session and its standard streams, then forks the program
// into a process group (a job) of its own, in the foreground unless `background`, and
// returns in the program. The shell reports the program's id on `report`, moves the
// foreground at each command byte ('b': to itself, so the program becomes a background job;
// 'f': back to the program) and ends with the program's status, which it passes on. The
// program's group has the shell as a parent in the same session, so job control treats it
// as a shell's job. System calls only (a fork of a multi-threaded process).
void enter_terminal(const char* tty_name, int master, const int commands[2], int report,
                    bool background) {
    ::setsid();
    // Opened after setsid(), because only a session leader without a controlling terminal can take
    // one.
    const int tty = ::open(tty_name, O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
    // If a standard stream was closed before, the terminal itself may have landed on one of these
    // numbers and must stay open.
    if (tty > STDERR_FILENO) ::close(tty);
    // SIGTTOU blocked lets a background group set the foreground; SIGCHLD waits on a signalfd.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTTOU);
    sigaddset(&held, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    const pid_t shell = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) ::_exit(126);
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(); one that died earlier
        // shows as a changed parent id.
        if (::getppid() != shell) ::_exit(127);
        ::setpgid(0, 0);
        // The new group is still in the background here, so this call would stop the program if
        // SIGTTOU were not blocked. Parent and child both call setpgid(), so the group exists
        // whichever runs first.
        if (!background) ::tcsetpgrp(STDIN_FILENO, ::getpid());
        return;
    }
    ::setpgid(program, program);
    ::close(master);
    ::close(commands[1]);
    while (::write(report, &program, sizeof program) < 0 && errno == EINTR) {}
    ::close(report);

    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    // A signalfd delivers SIGCHLD only while that signal is blocked, as it has been since before
    // the fork.
    pollfd waits[2] = {{commands[0], POLLIN, 0},
                       {::signalfd(-1, &child_ended, SFD_CLOEXEC), POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) continue;  // EINTR
        int status = 0;
        // Asked at every wake-up, since SIGCHLD also comes when the program merely stops. A death
        // by signal becomes 128 plus its number, as in shells: signal 15 gives 143.
        if (::waitpid(program, &status, WNOHANG) == program) {
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        // The signal must be read out, or poll() would return at once for ever after.
        if (waits[1].revents != 0) {
            signalfd_siginfo info;
            (void)::read(waits[1].fd, &info, sizeof info);
        }
        if (waits[0].revents == 0) continue;
        char command = 0;
        if (::read(commands[0], &command, 1) != 1) {
            // poll() skips negative descriptors; the closed pipe would otherwise wake it without
            // end.
            waits[0].fd = -1;  // the test is done with commands
            continue;
        }
        ::tcsetpgrp(STDIN_FILENO, command == 'b' ? shell : program);
    }
}

}  // namespace

// Opens all descriptors, forks, sets up the child's streams and signals, and execs. The parent
// then closes the child's ends and starts the reader if there is output to read. A failed exec
// throws nothing here: it shows as exit code 127.
ChildProcess::ChildProcess(Options options) {
    if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
    // Everything the child needs is made before fork: after it, the child of this
    // multi-threaded process only makes system calls until exec.
    std::vector<std::string> argv_texts = options.argv;
    std::vector<std::string> env_texts = child_environment(options.environment);
    const std::vector<char*> argv = pointers(argv_texts);
    const std::vector<char*> envp = pointers(env_texts);

    int input[2] = {-1, -1};  // a socket, so that writes to a gone child fail without SIGPIPE
    // -1 marks an end that was not opened, which the code below tests and close_if_open() skips.
    int output[2] = {-1, -1};
    int error_output[2] = {-1, -1};
    int commands[2] = {-1, -1};
    int report[2] = {-1, -1};
    std::array<char, 128> tty_name{};
    if (options.terminal) {
        // O_NOCTTY keeps the terminal from becoming the test process's own, and O_CLOEXEC keeps
        // this end out of the program.
        terminal_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_fd_ < 0 || ::grantpt(terminal_fd_) != 0 || ::unlockpt(terminal_fd_) != 0 ||
            ::ptsname_r(terminal_fd_, tty_name.data(), tty_name.size()) != 0) {
            fail("posix_openpt");
        }
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) fail("pipe2");
    }
    if (options.pipe_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        fail("socketpair");
    if (options.pipe_stdout && ::pipe2(output, O_CLOEXEC) != 0) fail("pipe2");
    if ((options.stderr_reader_gone || options.stderr_never_read) &&
        ::pipe2(error_output, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // A small pipe fills after little output, so the child soon meets a standard error that takes
    // no more.
    if (options.stderr_never_read && ::fcntl(error_output[1], F_SETPIPE_SZ, 4096) < 0)
        fail("F_SETPIPE_SZ");
    const char* log_path = options.output_file.empty() ? "/dev/null" : options.output_file.c_str();
    int log_fd = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) fail("open");

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // The child dies with the test process, so no server outlives a crashed test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Only the program returns from enter_terminal(); the shell stays in its loop until it
        // exits. The lines after this branch therefore run in the program either way.
        if (options.terminal) {
            ::close(report[0]);
            enter_terminal(tty_name.data(), terminal_fd_, commands, report[1],
                           options.start_in_background);
        } else {
            ::dup2(options.pipe_stdin ? input[1] : null_fd, STDIN_FILENO);
            ::dup2(options.pipe_stdout ? output[1] : log_fd, STDOUT_FILENO);
            ::dup2(error_output[1] >= 0 ? error_output[1] : log_fd, STDERR_FILENO);
            if (options.close_stdout_and_stderr) {
                ::close(STDOUT_FILENO);
                ::close(STDERR_FILENO);
            }
        }
        // The signal mask survives exec, so the program would otherwise start with SIGTTOU and
        // SIGCHLD blocked by the shell's setup.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // Ignored signals stay ignored across exec, whereas handlers are reset.
        for (const int signal : options.ignored_signals) ::sigaction(signal, &ignore, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must give up its copies of the child's ends: while it held the write end of the
    // output, the reader would never see the end of it.
    close_if_open(input[1]);
    close_if_open(output[1]);
    if (options.stderr_never_read) {
        // Held open but never read, so the child's writes fill the pipe and do not fail for want
        // of a reader.
        unread_stderr_fd_ = error_output[0];
    } else {
        close_if_open(error_output[0]);  // the reader goes before the child writes
    }
    close_if_open(error_output[1]);
    close_if_open(commands[0]);
    close_if_open(report[1]);
    close_if_open(log_fd);
    close_if_open(null_fd);
    stdin_fd_ = input[0];
    job_control_fd_ = commands[1];
    // With a terminal pid_ is the shell, and the program's own id replaces this value below.
    program_pid_ = pid_;
    if (options.terminal) {
        // The shell reports the program's id, or ends without doing so.
        while (::read(report[0], &program_pid_, sizeof program_pid_) < 0 && errno == EINTR) {}
        close_if_open(report[0]);
        // The reader gets a duplicate that it closes itself; terminal_fd_ stays usable for input
        // and foreground queries until stop().
        reader_ = std::thread(
            [this, fd = ::fcntl(terminal_fd_, F_DUPFD_CLOEXEC, 0)] { read_output(fd); });
    } else if (options.pipe_stdout) {
        reader_ = std::thread([this, fd = output[0]] { read_output(fd); });
    }
}

ChildProcess::~ChildProcess() { stop(); }

// Keeps the unfinished end of each chunk for the next: "ab\nc" and then "d\n" give the lines "ab"
// and "cd".
void ChildProcess::read_output(int fd) {
    std::string partial;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // A pipe ends with 0, a terminal with an error once its other side is closed; both end the
        // loop.
        if (n <= 0) break;
        partial.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = partial.find('\n')) != std::string::npos) {
            {
                const std::lock_guard lock(mutex_);
                // A terminal ends its lines with "\r\n".
                const std::size_t length = end > 0 && partial[end - 1] == '\r' ? end - 1 : end;
                lines_.push_back(partial.substr(0, length));
            }
            changed_.notify_all();
            partial.erase(0, end + 1);
        }
    }
    // Output that ends without a newline still counts as a last line.
    if (!partial.empty()) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(partial);
    }
    changed_.notify_all();
    ::close(fd);
}

bool ChildProcess::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    return write(text);
}

// Repeats until all bytes are taken, since one call may accept only a part. Gives false when there
// is no input channel or the child no longer reads.
bool ChildProcess::write(std::string_view text) {
    const bool terminal = terminal_fd_ >= 0;
    if (stdin_fd_ < 0 && !terminal) return false;
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n =
            terminal ? ::write(terminal_fd_, text.data() + sent, text.size() - sent)
                     : ::send(stdin_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ChildProcess::move_to_background() { return move_foreground('b'); }

bool ChildProcess::move_to_foreground() { return move_foreground('f'); }

// The shell acts on the command in its own time, so this polls the terminal's foreground group
// until it is the program's ('f') or no longer is ('b'), for at most ten seconds.
bool ChildProcess::move_foreground(char command) {
    if (job_control_fd_ < 0 || ::write(job_control_fd_, &command, 1) != 1) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const bool ours = ::tcgetpgrp(terminal_fd_) == program_pid_;
        if (ours == (command == 'f')) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

char ChildProcess::state() const {
    std::ifstream stat("/proc/" + std::to_string(program_pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');  // the program's name may hold anything
    // The state letter stands two places after the parenthesis: "42 (a) b) T 1" gives 'T'. A
    // process that is gone gives '?'.
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

std::size_t ChildProcess::line_count() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
}

// Tests each line from `from` on once, and sleeps when it has seen them all. `match` runs with the
// mutex held, so it must not call lines() or line_count(), which take the same mutex.
std::optional<std::string> ChildProcess::wait_for_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout,
    std::size_t from) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) return lines_[next];
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A line may have come in just as the time ran out, so the new ones are looked at once
            // more.
            for (; next < lines_.size(); ++next) {
                if (match(lines_[next])) return lines_[next];
            }
            return std::nullopt;
        }
    }
}

std::vector<std::string> ChildProcess::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

// A successful waitpid() uses up the child's id, which the system may then give to another
// process. The kept status makes sure it is neither waited for nor signalled again.
bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) status_ = status;
    return !status_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// Asks with SIGTERM, kills after `grace`, and on a later call just returns the kept status. With a
// terminal the signal goes to the shell, whose death brings the program the SIGKILL it asked for
// with prctl().
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(grace)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            status_ = status;
        }
    }
    close_if_open(stdin_fd_);
    close_if_open(job_control_fd_);
    close_if_open(unread_stderr_fd_);
    // Comes after the child's end, because the reader returns only when the output has been closed
    // on the other side.
    if (reader_.joinable()) reader_.join();
    close_if_open(terminal_fd_);
    return *status_;
}

// Takes the raw value from waitpid(), not an exit code: a killed process gives "signal 9", a
// normal end "exit code 2".
std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tickwell::testing
