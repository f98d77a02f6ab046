/*
 * Answers requests by running a chain of handlers whose innermost link is _dispatch, which walks
 * the entries in the order they were added. Each added middleware becomes the new outermost link.
 * WebSocket routes share the entry list but are found through websocket_handler, not through the
 * chain.
 */
#include "server/http/app.hpp"

namespace tickwell::server::http {

App::App(std::string title) : _title(std::move(title)) {
    // The chain keeps a pointer to this object, so the App has to stay at one address for as long
    // as the chain can run.
    _chain = [this](const Request& request) { return _dispatch(request); };
}

void App::add_middleware(Middleware middleware) {
    // next takes over the current chain before _chain is replaced: after adding a and then b, a
    // request runs b, a, _dispatch.
    _chain = [middleware = std::move(middleware), next = std::move(_chain)](
                 const Request& request) { return middleware(request, next); };
}

void App::add_route(std::string path, Handler handler) {
    _entries.push_back({Entry::Kind::route, std::move(path), {}, std::move(handler), {}, {}});
}

void App::add_websocket_route(std::string path, WebSocketHandler handler) {
    _entries.push_back({Entry::Kind::websocket, std::move(path), {}, {}, std::move(handler), {}});
}

void App::mount(std::string path, std::string name, StaticFiles files) {
    while (path.ends_with('/')) path.pop_back();
    _entries.push_back({Entry::Kind::mount,
                        std::move(path),
                        std::move(name),
                        {},
                        {},
                        std::make_shared<const StaticFiles>(std::move(files))});
}

void App::on_stop(StopHandler handler) { _stop = std::move(handler); }

Response App::handle(const Request& request) const { return _chain(request); }

const WebSocketHandler* App::websocket_handler(std::string_view path) const {
    for (const auto& entry : _entries) {
        // The pointer refers into _entries, so adding another entry may leave it dangling.
        if (entry.kind == Entry::Kind::websocket && entry.path == path) return &entry.websocket;
    }
    return nullptr;
}

std::vector<std::string> App::mount_names() const {
    std::vector<std::string> names;
    for (const auto& entry : _entries) {
        if (entry.kind == Entry::Kind::mount) names.push_back(entry.name);
    }
    return names;
}

Response App::_dispatch(const Request& request) const {
    bool path_matched = false;
    for (const auto& entry : _entries) {
        switch (entry.kind) {
            case Entry::Kind::route:
                if (entry.path != request.path) break;
                if (request.method == "GET" || request.method == "HEAD")
                    return entry.handler(request);
                // Not answered yet, as a later entry, such as a mount, may still take the path;
                // 405 follows only if none does.
                path_matched = true;
                break;
            case Entry::Kind::websocket:
                break;
            case Entry::Kind::mount: {
                // The mount's path is kept without its closing slash ("" for the root).
                const std::string prefix = entry.path + "/";
                // For a mount at "/x", "/x/a.js" is served as "a.js", while "/x" and "/xy" do not
                // match.
                if (request.path.starts_with(prefix)) {
                    return entry.files->serve(request,
                                              std::string_view(request.path).substr(prefix.size()));
                }
                break;
            }
        }
    }
    if (path_matched) {
        Response refused = Response::text(405, "Method Not Allowed");
        refused.set_header("Allow", "GET, HEAD");
        return refused;
    }
    return Response::text(404, "Not Found");
}

}  // namespace tickwell::server::http
