/*
 * These tests pin down how requests are routed and which Host and Origin values are accepted,
 * without opening a socket. A request built from a raw target string goes straight into
 * App::handle, which runs it through the middlewares to a route, a mounted folder or an error
 * answer. WebSocket handlers are looked up separately by path. The host and origin rules are plain
 * functions, checked against tables of values and expected verdicts.
 */
#include "server/http/app.hpp"
#include "server/http/host_rules.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace tickwell::server::http {
namespace {

using tickwell::testing::TempFolder;

Request get(std::string target, std::string method = "GET") {
    return Request::make(std::move(method), std::move(target), {});
}

TEST(HttpRouting, EntriesMatchInOrderAndMiddlewaresWrapOutward) {
    TempFolder folder;
    folder.write("root/index.html", "root");
    folder.write("docs/index.html", "docs");
    App app("Test");
    app.add_middleware([](const Request& request, const Handler& next) {
        Response response = next(request);
        // Appending after next() returns makes the header record the order of unwinding. The first
        // middleware added finds no header and writes "1", then the second extends it to "12", so
        // the one added last is outermost.
        response.set_header("X-Order", std::string(response.header("X-Order").value_or("")) + "1");
        return response;
    });
    app.add_middleware([](const Request& request, const Handler& next) {
        Response response = next(request);
        response.set_header("X-Order", std::string(response.header("X-Order").value_or("")) + "2");
        return response;
    });
    app.add_route("/docs", [](const Request&) { return Response::text(200, "self-description"); });
    app.add_route("/status", [](const Request& request) {
        return Response::text(200, "status " + request.method);
    });
    app.add_websocket_route(
        "/stream", [](std::shared_ptr<WebSocket>) -> boost::asio::awaitable<void> { co_return; });
    // This mount has to precede the one at "/", which takes any path: otherwise "/docs/" would be
    // looked up in the root folder, which holds only index.html. The route "/docs" matches that
    // exact path alone, so the two coexist.
    app.mount("/docs", "docs", StaticFiles(folder.path() / "docs"));
    app.mount("/", "addin", StaticFiles(folder.path() / "root"));

    struct Case {
        Request request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {get("/docs"), 200, "self-description"},
        {get("/docs/"), 200, "docs"},
        {get("/status?pretty=1"), 200, "status GET"},
        {get("/status", "HEAD"), 200, "status HEAD"},
        {get("/status", "POST"), 405, "Method Not Allowed"},  // the root mount refuses it too
        {get("/status/"), 404, "Not Found"},
        {get("/stream"), 404, "Not Found"},  // not an upgrade: the root mount
        {get("/"), 200, "root"},
    };
    for (const auto& c : cases) {
        const Response response = app.handle(c.request);
        EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target;
        EXPECT_EQ(response.body, c.body) << c.request.target;
        // The 404 and 405 cases carry the header as well, so error answers also pass through the
        // middlewares.
        EXPECT_EQ(response.header("X-Order"), "12") << c.request.target;
    }
    EXPECT_NE(app.websocket_handler("/stream"), nullptr);
    EXPECT_EQ(app.websocket_handler("/docs"), nullptr);
    EXPECT_EQ(app.mount_names(), (std::vector<std::string>{"docs", "addin"}));
}

TEST(HttpRouting, UnmatchedPathsAndMethods) {
    App app("Test");
    app.add_route("/health", [](const Request&) { return Response::text(200, "ok"); });
    // With no mount to fall through to, the 405 comes from a path that matched with the wrong
    // method.
    EXPECT_EQ(app.handle(get("/health", "DELETE")).status, 405u);
    EXPECT_EQ(app.handle(get("/nothing")).status, 404u);
}

TEST(HttpRouting, RequestTargetsAreSplitAndDecoded) {
    const Request request = get("/a%20b/%2e%2e?pretty=0&x=%41+b&pretty=1&flag");
    EXPECT_EQ(request.raw_path, "/a%20b/%2e%2e");
    // Decoding leaves dot segments unresolved, so code that uses path must expect "..".
    EXPECT_EQ(request.path, "/a b/..");
    EXPECT_EQ(request.query_param("pretty"), "1");  // the last value counts
    EXPECT_EQ(request.query_param("x"), "A b");
    EXPECT_EQ(request.query_param("flag"), "");
    EXPECT_EQ(request.query_param("missing"), std::nullopt);
    // Malformed escapes stay as they are: "zz" is not hexadecimal and "%4" lacks a digit.
    EXPECT_EQ(get("/%zz%4").path, "/%zz%4");
}

TEST(HostRules, OnlyLoopbackNamesAndOwnOrigins) {
    // The whole name must match, ignoring case, so a loopback name as a mere prefix fails. A port
    // is optional, but a colon must be followed by digits only.
    const std::vector<std::pair<std::optional<std::string_view>, bool>> hosts = {
        {"127.0.0.1", true},         {"127.0.0.1:5005", true},
        {"localhost:1", true},       {"LOCALHOST", true},
        {"[::1]:5005", true},        {"[::1]", true},
        {std::nullopt, false},       {"", false},
        {"evil.example", false},     {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false}, {"localhost:", false},
        {"localhost:80x", false},    {"127.0.0.2", false},
    };
    for (const auto& [host, allowed] : hosts) {
        EXPECT_EQ(is_loopback_host(host), allowed) << host.value_or("(none)");
    }
    // A missing origin passes while an empty one does not. Either scheme will do, but the port
    // must be present and equal the 5005 passed below.
    const std::vector<std::pair<std::optional<std::string_view>, bool>> origins = {
        {std::nullopt, true},
        {"http://127.0.0.1:5005", true},
        {"https://localhost:5005", true},
        {"HTTP://LOCALHOST:5005", true},
        {"http://localhost:5006", false},
        {"http://localhost", false},
        {"https://evil.example", false},
        {"null", false},
        {"", false},
    };
    for (const auto& [origin, allowed] : origins) {
        EXPECT_EQ(is_own_origin(origin, 5005), allowed) << origin.value_or("(none)");
    }
}

}  // namespace
}  // namespace tickwell::server::http
