#include "e2e/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tickwell::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* step) { throw std::system_error(errno, std::generic_category(), step); }

// This process's environment with `overrides` set or replaced.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) {
            replaced = replaced || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
        }
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
    if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
    // Everything the child needs is made before fork: after it, the child of this
    // multi-threaded process only makes system calls until exec.
    std::vector<std::string> argv_texts = options.argv;
    std::vector<std::string> env_texts = child_environment(options.environment);
    const std::vector<char*> argv = pointers(argv_texts);
    const std::vector<char*> envp = pointers(env_texts);

    int input[2] = {-1, -1};  // a socket, so that writes to a gone child fail without SIGPIPE
    int output[2] = {-1, -1};
    if (options.pipe_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) fail("socketpair");
    if (options.pipe_stdout && ::pipe2(output, O_CLOEXEC) != 0) fail("pipe2");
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
        ::dup2(options.pipe_stdin ? input[1] : null_fd, STDIN_FILENO);
        ::dup2(options.pipe_stdout ? output[1] : log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    close_if_open(input[1]);
    close_if_open(output[1]);
    close_if_open(log_fd);
    close_if_open(null_fd);
    stdin_fd_ = input[0];
    if (options.pipe_stdout) {
        reader_ = std::thread([this, fd = output[0]] { read_output(fd); });
    }
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::read_output(int fd) {
    std::string partial;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = partial.find('\n')) != std::string::npos) {
            {
                const std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, end));
            }
            changed_.notify_all();
            partial.erase(0, end + 1);
        }
    }
    if (!partial.empty()) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(partial);
    }
    changed_.notify_all();
    ::close(fd);
}

bool ChildProcess::write_line(std::string_view line) {
    if (stdin_fd_ < 0) return false;
    std::string text(line);
    text += '\n';
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(stdin_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t ChildProcess::line_count() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       std::chrono::milliseconds timeout,
                                                       std::size_t from) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) return lines_[next];
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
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

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(grace)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
    }
    close_if_open(stdin_fd_);
    if (reader_.joinable()) reader_.join();
    return *status_;
}

std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tickwell::testing
