/*
 * Runs static file mounts behind a real server on an ephemeral port and checks the answers over
 * HTTP. The fixture first builds a folder tree, with symlinks and a file outside the served root,
 * then mounts two parts of it and starts serving, so a test can send requests at once. One test
 * goes through a table of requests with a parsing client, while the HEAD and redirect tests
 * compare raw response bytes. The last test needs no server and checks how StaticFiles refuses a
 * bad folder.
 */
#include "server/http/app.hpp"

#include "common/errors.hpp"
#include "serving_thread.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"

#include <gtest/gtest.h>

namespace tickwell::server::http {
namespace {

using server::testing::ServingThread;
using tickwell::testing::http_request;
using tickwell::testing::raw_exchange;
using tickwell::testing::TempFolder;

class StaticMounts : public ::testing::Test {
protected:
    StaticMounts() {
        folder_.write("root/index.html", "<p>root</p>");
        folder_.write("root/app.js", "let x = 1;");
        folder_.write("root/sub/index.html", "<p>sub</p>");
        folder_.write("root/sub/data.json", "{}");
        folder_.write("root/404.html", "<p>custom 404</p>");
        // Has no index.html, so a request for /empty/ must end in the 404 page.
        std::filesystem::create_directories(folder_.path() / "root/empty");
        folder_.write("outside/secret.txt", "secret");
        // The two links that leave the root must answer 404 although their targets exist;
        // inner-link.js resolves to a file inside the root and is served.
        std::filesystem::create_directory_symlink(folder_.path() / "outside",
                                                  folder_.path() / "root/link");
        std::filesystem::create_symlink(folder_.path() / "outside/secret.txt",
                                        folder_.path() / "root/secret-link.txt");
        std::filesystem::create_symlink(folder_.path() / "root/app.js",
                                        folder_.path() / "root/inner-link.js");
        folder_.write("docs/guide/index.html", "<p>guide</p>");

        auto app = std::make_shared<App>("Test");
        // This folder has no 404.html, so /docs/missing answers plain "Not Found"; the custom page
        // there would mean that the root mount had handled the request.
        app->mount("/docs", "docs", StaticFiles(folder_.path() / "docs"));
        app->mount("/", "addin", StaticFiles(folder_.path() / "root"));
        serving_ = std::make_unique<ServingThread>(app);
    }

    unsigned short port() const { return serving_->port(); }

    TempFolder folder_;
    // Declared after folder_ and so destroyed first: the server thread is joined before the folder
    // object goes away.
    std::unique_ptr<ServingThread> serving_;
};

TEST_F(StaticMounts, ServesPagesRedirectsAndNotFound) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;  // or the Location of a redirect
        const char* type;  // expected Content-Type, or null
    };
    // A directory without its trailing slash redirects and keeps the query, so /sub?a=1 goes to
    // /sub/?a=1. The paths with dot segments, plain or percent-encoded, must not reach
    // outside/secret.txt.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "<p>root</p>", "text/html; charset=utf-8"},
        {"GET", "/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
        {"GET", "/sub/data.json", 200, "{}", "application/json"},
        {"GET", "/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
        {"GET", "/sub", 307, "/sub/", nullptr},
        {"GET", "/sub?a=1", 307, "/sub/?a=1", nullptr},
        {"GET", "//sub", 307, "/sub/", nullptr},
        {"GET", "/docs/guide", 307, "/docs/guide/", nullptr},
        {"GET", "/docs/guide/", 200, "<p>guide</p>", "text/html; charset=utf-8"},
        {"GET", "/docs/missing", 404, "Not Found",
         "text/plain; charset=utf-8"},  // no 404.html there
        {"GET", "/empty/", 404, "<p>custom 404</p>", "text/html; charset=utf-8"},
        {"GET", "/missing.js", 404, "<p>custom 404</p>", "text/html; charset=utf-8"},
        {"GET", "/inner-link.js", 200, "let x = 1;", nullptr},
        {"GET", "/../outside/secret.txt", 404, "<p>custom 404</p>", nullptr},
        {"GET", "/%2e%2e/outside/secret.txt", 404, "<p>custom 404</p>", nullptr},
        {"GET", "/sub/..%2f..%2foutside/secret.txt", 404, "<p>custom 404</p>", nullptr},
        {"GET", "/link/secret.txt", 404, "<p>custom 404</p>", nullptr},
        {"GET", "/secret-link.txt", 404, "<p>custom 404</p>", nullptr},
        {"POST", "/", 405, "Method Not Allowed", nullptr},
        {"DELETE", "/app.js", 405, "Method Not Allowed", nullptr},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // For a redirect the body field holds the expected Location, and the reply's own body is
        // not compared.
        if (c.status == 307) {
            EXPECT_EQ(reply.header("Location"), c.body) << c.target;
        } else {
            EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        }
        if (c.type != nullptr) {
            EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
        }
    }
}

TEST_F(StaticMounts, HeadSendsTheHeaderAlone) {
    const std::string answer = raw_exchange(
        port(), "HEAD /app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // HEAD still reports the size GET would send: "let x = 1;" is 10 bytes.
    EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;  // no body bytes
}

TEST_F(StaticMounts, RedirectNeverNamesAnotherHost) {
    // The folder must exist, or the targets would have nothing to redirect to and the Location
    // check would never run.
    folder_.write("root/evil.example/index.html", "x");
    for (const char* target : {"//evil.example", "/\\evil.example", "///evil.example"}) {
        const std::string answer =
            raw_exchange(port(), std::string("GET ") + target +
                                     " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        // A Location starting with two slashes would be read by a browser as a host name, so a
        // redirect must carry exactly one. Refusing the target with a 4xx status is accepted too.
        if (answer.starts_with("HTTP/1.1 307")) {
            EXPECT_NE(answer.find("\r\nLocation: /evil.example/\r\n"), std::string::npos) << answer;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
        }
    }
}

TEST(StaticFilesFolder, MissingFolderIsRefused) {
    TempFolder folder;
    folder.write("file", "x");
    // A path that exists but is a regular file gets the same error as one that does not exist.
    for (const auto& missing : {folder.path() / "nothing", folder.path() / "file"}) {
        try {
            StaticFiles files(missing);
            FAIL() << "no error for " << missing;
        } catch (const NotFoundError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Directory '" + missing.string() + "' does not exist");
        }
    }
}

}  // namespace
}  // namespace tickwell::server::http
