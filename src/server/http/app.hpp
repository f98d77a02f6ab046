#pragma once

#include "server/http/message.hpp"
#include "server/http/static_files.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::server::http {

class WebSocket;

using Handler = std::function<Response(const Request&)>;
// Wraps the rest of the chain: calls `next` (or not) and may change its response.
using Middleware = std::function<Response(const Request&, const Handler& next)>;
using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;
using StopHandler = std::function<boost::asio::awaitable<void>()>;

// An HTTP application: middlewares around a router whose entries are matched in the order
// they were added. A GET route also answers HEAD; a request whose path matches a route but
// not its method is answered 405 unless a later entry takes it. WebSocket routes take only
// upgrade requests, which pass no middleware. A mount at "/x" takes "/x/" and every path
// below it; a mount at "/" takes every path.
class App {
public:
    explicit App(std::string title);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& title() const noexcept { return _title; }

    // A middleware added later wraps those added before it.
    void add_middleware(Middleware middleware);
    void add_route(std::string path, Handler handler);
    void add_websocket_route(std::string path, WebSocketHandler handler);
    void mount(std::string path, std::string name, StaticFiles files);

    // Runs the middlewares and the router. A handler's exception passes through.
    Response handle(const Request& request) const;

    // The work that a server of this application finishes when it stops: it runs on the
    // server's loop once every connection has ended, and the loop ends after it has returned.
    void on_stop(StopHandler handler);
    const StopHandler& stop_handler() const noexcept { return _stop; }

    // The handler of the WebSocket route at `path`, or null.
    const WebSocketHandler* websocket_handler(std::string_view path) const;

    // The names of the mounts, in matching order.
    std::vector<std::string> mount_names() const;

private:
    struct Entry {
        enum class Kind { route, websocket, mount };
        Kind kind;
        std::string path;
        std::string name;
        Handler handler;
        WebSocketHandler websocket;
        std::shared_ptr<const StaticFiles> files;
    };

    Response _dispatch(const Request& request) const;

    std::string _title;
    std::vector<Entry> _entries;
    Handler _chain;
    StopHandler _stop;
};

}  // namespace tickwell::server::http
