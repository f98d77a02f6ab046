/*
 * Starts, watches and stops the local HTTP server on a thread of its own. A start checks for an
 * earlier thread and a taken port, binds on the calling thread, launches the server thread and
 * polls /health until it answers. The thread is detached, so its end is tracked through a shared
 * ServerThread object instead of a join. A stop that runs out of patience puts that object on the
 * abandoned list, and no new start goes ahead until the thread has ended. The menu bar is told of
 * each successful start and of each stop.
 */
#include "app/local_server_service.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "menubar/menubar.hpp"
#include "server/http/server.hpp"
#include "server/local_setup.hpp"
#include "server/tickwell_server.hpp"

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tickwell::app {

namespace {

log::Logger& logger() { return log::get("__main__"); }

// A probe is kept short and followed by a pause, so a starting server is asked several times a
// second instead of in a busy loop.
constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{200};
constexpr std::chrono::milliseconds HEALTH_POLL_PAUSE{100};

void log_taken_port(unsigned short port, const char* holder) {
    logger().error("Cannot start local server: port {} is already used by {}", port, holder);
}

double seconds(std::chrono::milliseconds duration) {
    return static_cast<double>(duration.count()) / 1000.0;
}

}  // namespace

// Whether a server thread still runs; its end can be awaited from another thread.
class LocalServerService::ServerThread {
public:
    bool alive() {
        std::lock_guard lock(_mutex);
        return !_ended;
    }
    void mark_ended() {
        {
            std::lock_guard lock(_mutex);
            _ended = true;
        }
        _ended_signal.notify_all();
    }
    bool wait_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        // The predicate makes this return at once when the thread has already ended and ignores
        // spurious wakeups. False means the timeout passed with the thread still running.
        return _ended_signal.wait_for(lock, timeout, [this] { return _ended; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _ended_signal;
    bool _ended = false;
};

Json detail::_build_tls_status(std::optional<std::string> cert, std::optional<std::string> key,
                               Json trusted, Json source, Json error) {
    Json status = Json::object();
    // TLS needs both files; a certificate without its key counts as disabled.
    status["enabled"] = cert.has_value() && key.has_value();
    status["cert_path"] = cert ? Json(*cert) : Json(nullptr);
    status["key_path"] = key ? Json(*key) : Json(nullptr);
    status["trusted"] = std::move(trusted);
    status["source"] = std::move(source);
    status["error"] = std::move(error);
    return status;
}

LocalServerService::LocalServerService(server::TickwellServer& tickwell_server,
                                       menubar::TickwellMenuBar& menubar, Options options)
    : _tickwell_server(tickwell_server), _menubar(menubar), _options(std::move(options)) {}

// The application keeps its service for the whole process; a service that is destroyed (in
// tests) first lets its server threads end, since they use the server and the menu bar.
LocalServerService::~LocalServerService() {
    if (_http_server) _http_server->request_exit();
    // The current thread joins the abandoned ones so that one loop waits for them all, up to 30
    // seconds for each.
    if (_thread) _abandoned.push_back(_thread);
    for (const auto& thread : _abandoned) thread->wait_ended(std::chrono::seconds(30));
}

bool LocalServerService::_port_in_use() const {
    // Non-blocking, so that the connect below cannot hang longer than the poll's timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_options.port);
    ::inet_pton(AF_INET, _options.host.c_str(), &address.sin_addr);
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(_options.port_check_timeout.count())) == 1) {
            // The socket also becomes writable when the connection was refused, so SO_ERROR has to
            // tell the two apart. A poll that times out leaves the result false, and the port
            // counts as free.
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

bool LocalServerService::_previous_thread_alive() {
    // Threads that ended since the last look are dropped first; whatever is left is still running.
    std::erase_if(_abandoned, [](const auto& thread) { return !thread->alive(); });
    return !_abandoned.empty();
}

bool LocalServerService::start() {
    // Starting a running server is a success without effect. A thread that ended by itself does
    // not count, and a new one takes its place below.
    if (_thread && _thread->alive()) return true;
    if (_previous_thread_alive()) {
        // Two server threads would change the server's bookkeeping at once.
        logger().error(
            "Cannot start local server: the previous server thread is still shutting down");
        return false;
    }
    if (_port_in_use()) {
        // The port is refused either way; the probe only decides which holder the log names.
        const Json probe =
            server::local_setup::probe_http("localhost", _options.port, "/health",
                                            server::local_setup::detail::PROBE_TIMEOUT_SECONDS);
        const char* holder =
            probe["reachable"] == true ? "another Tickwell instance" : "another process";
        log_taken_port(_options.port, holder);
        return false;
    }
    // Binding here rather than on the new thread lets a failure be returned to the caller before a
    // thread exists.
    auto listening = _listen();
    if (!listening) return false;

    _tickwell_server.set_tls_status(
        detail::_build_tls_status(std::nullopt, std::nullopt, nullptr, "disabled"));
    logger().info("Local server running without TLS on loopback");

    _http_server = std::move(listening);
    _thread = std::make_shared<ServerThread>();
    // The thread holds its own references to the server and its state, because stop() drops the
    // members while a slow thread may still be running.
    std::thread([this, http_server = _http_server, thread = _thread]() {
        pthread_setname_np(pthread_self(), "local-server");
        _run(http_server, thread);
    }).detach();

    if (!_wait_for_health(_options.health_timeout)) {
        logger().error("Local server did not become healthy at {}://localhost:{}/health", "http",
                       _options.port);
        // Takes the half-started server down the normal way, so a thread that hangs ends up on the
        // abandoned list.
        stop();
        return false;
    }
    _menubar.notify_server_running();
    logger().info("Local server ready at {}://localhost:{}", "http", _options.port);
    return true;
}

// The port check only connects: a port bound by another process that does not listen, or one
// that cannot be bound at all, shows only here. Such a start is refused like a taken port.
std::shared_ptr<server::http::Server> LocalServerService::_listen() const {
    server::http::ServerOptions http_options;
    http_options.address = _options.host;
    http_options.port = _options.port;
    auto http_server = std::make_shared<server::http::Server>(_tickwell_server.app(), http_options);
    try {
        http_server->bind();
    } catch (const boost::system::system_error& error) {
        // Only an address in use is put down to another process; any other cause is logged with
        // its own message.
        if (error.code() == boost::system::errc::address_in_use) {
            log_taken_port(_options.port, "another process");
        } else {
            logger().error("Cannot start local server: cannot listen on port {}: {}", _options.port,
                           error.code().message());
        }
        return nullptr;
    }
    return http_server;
}

bool LocalServerService::_wait_for_health(std::chrono::milliseconds timeout) {
    // The steady clock keeps the wait right when the system time is changed. The deadline is
    // checked before a probe, so the last probe and pause may run a little past it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const Json probe = server::local_setup::probe_http("localhost", _options.port, "/health",
                                                           seconds(HEALTH_PROBE_TIMEOUT));
        if (probe["reachable"] == true) return true;
        // A server thread that has ended will not answer any more, so the rest of the timeout is
        // not waited out.
        if (_thread && !_thread->alive()) return false;
        std::this_thread::sleep_for(HEALTH_POLL_PAUSE);
    }
    return false;
}

void LocalServerService::_run(std::shared_ptr<server::http::Server> http_server,
                              std::shared_ptr<ServerThread> thread) {
    // An exception that left the thread's function would terminate the process. Caught here, it
    // also cannot keep the thread from being marked as ended.
    try {
        http_server->serve();
    } catch (...) {
        logger().exception(std::current_exception(), "Local HTTPS server failed");
    }
    // The stopped notice counts only while this thread is still the current one, judged on
    // the main thread together with the notice.
    _menubar.post([this, thread]() {
        // After stop() the member is null, and after a restart it is the new thread's; in both
        // cases the old thread's late notice is dropped and cannot mark a running server as
        // stopped.
        if (_thread == thread) _menubar.notify_server_stopped();
    });
    // Last: once ended, nothing of this thread touches the service or the menu bar.
    thread->mark_ended();
}

void LocalServerService::stop() {
    if (_http_server) _http_server->request_exit();
    // The wait is bounded so that the caller is not held up by a slow shutdown. An unfinished
    // thread is remembered before the reset below forgets it.
    if (_thread && !_thread->wait_ended(_options.stop_wait)) _abandoned.push_back(_thread);
    _http_server.reset();
    _thread.reset();
    _menubar.notify_server_stopped();
}

bool LocalServerService::restart() {
    stop();
    // Fails when the old thread outlasted the wait in stop() and is still running; a later restart
    // can succeed once it has ended.
    return start();
}

}  // namespace tickwell::app
