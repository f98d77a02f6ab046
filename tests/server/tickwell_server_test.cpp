/*
 * Checks a TickwellServer from outside, over HTTP and WebSocket, and its TLS record through direct
 * calls. The fixture fills a temporary resource folder, builds the server on a fake provider with
 * a clock moved by hand, and serves it, so that whole replies can be compared byte for byte. Files
 * and provider state that a test needs at start-up are set before start(). The construction and
 * TLS tests build the server without serving it, since they look only at the provider's callback
 * slots and the stored record.
 */
#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "server/http/app.hpp"
#include "serving_thread.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"
#include "tickwell_server_test_access.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace tickwell::server {
namespace {

using server::testing::ServingThread;
using tickwell::testing::eventually;
using tickwell::testing::FakeProvider;
using tickwell::testing::http_request;
using tickwell::testing::ManualClock;
using tickwell::testing::TempFolder;
using tickwell::testing::WsTestClient;

// The whole body, with its key order and final newline. The uptime is exactly 0.0 because the
// manual clock has not moved since the server was built.
constexpr const char* FRESH_STATUS =
    R"({"connected":false,"provider_config":{"host":"127.0.0.1","port":7496,"client_id":1,"fut_exchange":"CME"},)"
    R"("provider_diagnostics":{},"symbols":[],"symbol_count":0,"accounts":[],"account_count":0,"client_count":0,)"
    R"("market_batch_min_interval_ms":150,"pending_market_symbol_count":0,"tls":{"enabled":false,"cert_path":null,)"
    R"("key_path":null,"trusted":null,"source":"unknown","error":null},"uptime_seconds":0.0})"
    "\n";

constexpr const char* LOADED_STATUS_COMPACT =
    R"({"connected":true,"provider_config":{"host":"127.0.0.1","port":7496,"client_id":1,"fut_exchange":"CME"},)"
    R"("provider_diagnostics":{"last_tick_ts":1700000000.5,"last_tick_age_seconds":null,"failed_symbol_subscriptions":0},)"
    R"("symbols":["MSFT","AAPL","caf\u00e9"],"symbol_count":3,"accounts":["DU1"],"account_count":1,"client_count":0,)"
    R"("market_batch_min_interval_ms":150,"pending_market_symbol_count":0,"tls":{"enabled":true,"cert_path":"/c",)"
    R"("key_path":"/k","trusted":true,"source":"host","error":null},"uptime_seconds":12.0})"
    "\n";

// The same values as the compact form, but with the keys of every object sorted. Lists keep their
// own order: MSFT still comes before AAPL.
constexpr const char* LOADED_STATUS_INDENTED = R"({
  "account_count": 1,
  "accounts": [
    "DU1"
  ],
  "client_count": 0,
  "connected": true,
  "market_batch_min_interval_ms": 150,
  "pending_market_symbol_count": 0,
  "provider_config": {
    "client_id": 1,
    "fut_exchange": "CME",
    "host": "127.0.0.1",
    "port": 7496
  },
  "provider_diagnostics": {
    "failed_symbol_subscriptions": 0,
    "last_tick_age_seconds": null,
    "last_tick_ts": 1700000000.5
  },
  "symbol_count": 3,
  "symbols": [
    "MSFT",
    "AAPL",
    "caf\u00e9"
  ],
  "tls": {
    "cert_path": "/c",
    "enabled": true,
    "error": null,
    "key_path": "/k",
    "source": "host",
    "trusted": true
  },
  "uptime_seconds": 12.0
}
)";

// Builds a new value on each call, so a test can change one copy and still compare with an
// untouched one.
Json host_tls_record() {
    return Json::parse(
        R"({"enabled": true, "cert_path": "/c", "key_path": "/k", "trusted": true, "source": "host", "error": null})");
}

// A server on a fake provider, with resources in a temporary folder, served on port 0.
class ServerFixture : public ::testing::Test {
protected:
    // Each page has its own text, so a reply's body tells which file answered. The add-in has a
    // docs folder of its own to compete with the top-level one for /docs/.
    ServerFixture() {
        resources_.write("excel-addin/index.html", "<p>add-in</p>");
        resources_.write("excel-addin/404.html", "<p>missing</p>");
        resources_.write("excel-addin/taskpane/index.html", "<p>pane</p>");
        resources_.write("excel-addin/docs/index.html", "<p>add-in docs</p>");
    }

    // The docs folder is written before the server is built, because the mounts depend on whether
    // it is there.
    void start(bool with_docs = true) {
        if (with_docs) resources_.write("docs/index.html", "<p>docs</p>");
        // The batch interval is left at its default, which the expected status bodies show as 150.
        server_ = std::make_unique<TickwellServer>(
            provider_, TickwellServer::Options{resources_.path(), clock_});
        serving_ = std::make_unique<ServingThread>(server_->app());
    }

    tickwell::testing::HttpReply get(const std::string& target,
                                     tickwell::testing::HeaderList headers = {}) {
        return http_request(serving_->port(), "GET", target, headers);
    }

    // Members are destroyed in reverse order, and the order here matters: the serving thread goes
    // first, then the server, and only then the provider, whose callback slots the server gives
    // back when it is destroyed.
    TempFolder resources_;
    FakeProvider provider_;
    // Time stands still unless a test advances it, which keeps the reported uptime predictable.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.0);
    std::unique_ptr<TickwellServer> server_;
    std::unique_ptr<ServingThread> serving_;
};

TEST_F(ServerFixture, FreshStatusReportsAnIdleServer) {
    start();
    const auto reply = get("/status");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, FRESH_STATUS);
    // Unlike the status body, this one has no newline at its end.
    EXPECT_EQ(get("/health").body, R"({"ok":true})");
}

TEST_F(ServerFixture, StatusFormsAreByteExact) {
    provider_.set_connected(true);
    // The last symbol holds the two UTF-8 bytes of an accented e, to bring out the escaping in
    // both forms.
    provider_.set_subscribed_symbols({"MSFT", "AAPL", "caf\xc3\xa9"});
    provider_.set_subscribed_accounts({"DU1"});
    provider_.set_diagnostics(Json::parse(
        R"({"last_tick_ts": 1700000000.5, "last_tick_age_seconds": null, "failed_symbol_subscriptions": 0})"));
    start();
    server_->set_tls_status(host_tls_record());
    // 11.96 seconds must be reported as 12.0, so the uptime is rounded; cutting it off after one
    // decimal would give 11.9.
    clock_->advance(11.96);

    struct Case {
        std::string target;
        tickwell::testing::HeaderList headers;
        bool indented;
    };
    // Only the exact value "1" asks for the indented form, and the last of several pretty values
    // decides: 0 then 1 is indented, 1 then 0 is not. Without the parameter, an Accept header that
    // contains text/html in lower case has the same effect.
    const std::vector<Case> cases = {
        {"/status", {}, false},
        {"/status?pretty=1", {}, true},
        {"/status?pretty=0&pretty=1", {}, true},
        {"/status?pretty=1&pretty=0", {}, false},
        {"/status?pretty=true", {}, false},
        {"/status?pretty=yes", {}, false},
        {"/status?pretty=01", {}, false},
        {"/status?pretty=", {}, false},
        {"/status", {{"Accept", "application/xhtml+xml, text/html;q=0.9"}}, true},
        {"/status", {{"Accept", "TEXT/HTML"}}, false},
        {"/status", {{"Accept", "application/json"}}, false},
    };
    for (const auto& c : cases) {
        const auto reply = get(c.target, c.headers);
        // The target alone does not tell the Accept cases apart, so the header's value is added to
        // the failure message.
        EXPECT_EQ(reply.body, c.indented ? LOADED_STATUS_INDENTED : LOADED_STATUS_COMPACT)
            << c.target << (c.headers.empty() ? "" : " " + c.headers[0].second);
    }
}

// An error from the provider's diagnostics takes the place of that one entry; the status is still
// 200 and the rest of the report is filled in.
TEST_F(ServerFixture, FailingDiagnosticsStillAnswer) {
    provider_.set_diagnostics_error("diagnostics broke");
    start();
    const auto reply = get("/status");
    EXPECT_EQ(reply.status, 200u);
    const Json report = Json::parse(reply.body);
    EXPECT_EQ(report["provider_diagnostics"], Json::parse(R"({"error": "diagnostics broke"})"));
    EXPECT_EQ(report["provider_config"]["port"], 7496);
}

// The request-log lines in a captured log, each from "HTTP " on.
std::vector<std::string> request_lines(const std::string& log_text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log_text.size()) {
        // find() gives npos for a last line without a newline; the minimum turns that into the end
        // of the text.
        const std::size_t end = std::min(log_text.find('\n', start), log_text.size());
        const std::string line = log_text.substr(start, end - start);
        // The spaces on both sides keep other words that contain HTTP from matching. The leading
        // one is then dropped, so "... HTTP GET /x" gives "HTTP GET /x".
        if (const auto at = line.find(" HTTP "); at != std::string::npos)
            lines.push_back(line.substr(at + 1));
        // Steps over the newline. After an unfinished last line this lands past the end, which
        // ends the loop too.
        start = end + 1;
    }
    return lines;
}

TEST_F(ServerFixture, RequestLogSkipsStatusAndWebSocketsAndCutsLongPaths) {
    tickwell::testing::LogCapture capture;
    start();
    get("/status");
    get("/status?pretty=1");
    // With its final slash this is another path: it is not found, and it is logged although
    // /status is not.
    EXPECT_EQ(get("/status/").status, 404u);
    get("/health?probe=1");
    get("/openapi.json");
    http_request(serving_->port(), "HEAD", "/taskpane/");
    {
        // The connection must be established before the log is read; otherwise the missing line
        // would prove nothing.
        WsTestClient client(serving_->port());
        ASSERT_TRUE(eventually([&] { return server_->client_count() == 1; }));
    }
    get("/missing");
    get("/" + std::string(15000, 'p'));
    // The query is dropped, as /health?probe=1 shows, and a 404 is logged like other answers. The
    // long path is 1 + 15000 = 15001 bytes: its first 200 characters stay, the slash and 199
    // letters, followed by an ellipsis and the full length.
    EXPECT_EQ(request_lines(capture.text()),
              (std::vector<std::string>{
                  "HTTP GET /status/",
                  "HTTP GET /health",
                  "HTTP GET /openapi.json",
                  "HTTP HEAD /taskpane/",
                  "HTTP GET /missing",
                  "HTTP GET /" + std::string(199, 'p') + "\xe2\x80\xa6(15001 bytes)",
              }));
}

TEST_F(ServerFixture, EveryRouteAndMountAnswerIsUncached) {
    start();
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    // Covers plain routes, generated pages, both mounts and the error answers. A folder without
    // its final slash gives a redirect, 307, and a wrong method on a known path gives 405, not
    // 404.
    const std::vector<Case> cases = {
        {"GET", "/status", 200},
        {"GET", "/health", 200},
        {"GET", "/openapi.json", 200},
        {"GET", "/docs", 200},
        {"GET", "/docs/oauth2-redirect", 200},
        {"GET", "/redoc", 200},
        {"GET", "/docs/", 200},
        {"GET", "/", 200},
        {"GET", "/taskpane", 307},
        {"GET", "/missing", 404},
        {"POST", "/", 405},
        {"POST", "/health", 405},
        {"HEAD", "/status", 200},
    };
    for (const auto& c : cases) {
        const auto reply = http_request(serving_->port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // Redirects and errors must carry the header as well, not only the successful answers.
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << c.method << " " << c.target;
    }
}

TEST_F(ServerFixture, SelfDescriptionNamesTheApplicationAndLoadsNothingElse) {
    start();
    const Json document = Json::parse(get("/openapi.json").body);
    EXPECT_EQ(document["info"]["title"], "Tickwell");
    EXPECT_EQ(document["info"]["version"], "0.1.0");
    EXPECT_TRUE(document["paths"].contains("/status"));
    EXPECT_TRUE(document["paths"].contains("/health"));
    for (const char* page : {"/docs", "/redoc", "/docs/oauth2-redirect"}) {
        const auto reply = get(page);
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << page;
        EXPECT_NE(reply.body.find("Tickwell"), std::string::npos) << page;
        EXPECT_EQ(reply.body.find("<script"), std::string::npos) << page;
        EXPECT_EQ(reply.body.find("://"), std::string::npos) << page;  // nothing from elsewhere
        // Position 0 means that the policy starts with this directive. A missing header becomes an
        // empty string, which fails the check instead of throwing.
        EXPECT_EQ(reply.header("Content-Security-Policy").value_or("").find("default-src 'none'"),
                  0u);
    }
}

TEST_F(ServerFixture, DocumentationMountExistsOnlyWithItsFolder) {
    start(/*with_docs=*/true);
    EXPECT_EQ(get("/docs/").body, "<p>docs</p>");
    // The docs mount has to come before the add-in, which answers from the root and has a docs
    // page of its own.
    EXPECT_EQ(server_->app()->mount_names(), (std::vector<std::string>{"docs", "addin"}));
}

TEST_F(ServerFixture, WithoutDocumentationFolderDocsPathsReachTheAddIn) {
    // With no docs mount, the same request falls through to the add-in's docs folder.
    start(/*with_docs=*/false);
    EXPECT_EQ(get("/docs/").body, "<p>add-in docs</p>");
    EXPECT_EQ(server_->app()->mount_names(), (std::vector<std::string>{"addin"}));
}

TEST_F(ServerFixture, DocumentationFileIsIgnored) {
    resources_.write("docs", "not a folder");
    // start() must not write docs/index.html here, since "docs" is already a file and cannot hold
    // one.
    start(/*with_docs=*/false);
    EXPECT_EQ(server_->app()->mount_names(), (std::vector<std::string>{"addin"}));
}

TEST_F(ServerFixture, StreamCountsClientsAndAnswersInvalidFrames) {
    start();
    {
        WsTestClient client(serving_->port());
        // The client's constructor may return before the server has registered it, so the count is
        // awaited before the status is compared.
        ASSERT_TRUE(eventually([&] { return server_->client_count() == 1; }));
        EXPECT_EQ(TickwellServerTestAccess::recorded_loop(*server_), serving_->server().loop());
        EXPECT_EQ(Json::parse(get("/status").body)["client_count"], 1);

        EXPECT_EQ(client.receive(), R"({"_status": "disconnected"})");
        const std::string invalid = R"({"_error": {"symbol": null, "message": "Invalid JSON"}})";
        client.send_text(R"({"subscribe": []})");  // valid: no answer
        // The next frame to arrive must be the answer to this one, which also proves that the
        // empty subscribe got none.
        client.send_text("not json");
        EXPECT_EQ(client.receive(), invalid);
        // Forty nested lists are valid JSON but go past the limit of 32, and they get a message
        // different from that for malformed text.
        client.send_text(std::string(40, '[') + std::string(40, ']'));
        EXPECT_EQ(
            client.receive(),
            R"({"_error": {"symbol": null, "message": "Message nested deeper than 32 levels"}})");
        // An empty object is accepted without an answer, so the single error that follows belongs
        // to the unfinished list.
        client.send_text("{}");
        client.send_text("[");
        EXPECT_EQ(client.receive(), invalid);
    }
    // The client was destroyed at the end of the block above, and the server has to notice that by
    // itself.
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 0; }));
}

TEST(TickwellServerConstruction, MissingAddInFolderFailsAndFreesTheSlots) {
    TempFolder resources;
    FakeProvider provider;
    // Functions cannot be compared directly, so the type of the stored callable stands for it. The
    // reference stays valid after the slot is given another function.
    const std::type_info& no_op = provider.on_tick.function().target_type();
    try {
        TickwellServer server(provider, TickwellServer::Options{resources.path(), system_clock()});
        FAIL() << "built without an add-in folder";
    } catch (const NotFoundError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Directory '" + (resources.path() / "excel-addin").string() + "' does not exist");
    }
    // The constructor threw, so no destructor ran for the server. The slots must nevertheless hold
    // what they held before.
    EXPECT_EQ(provider.on_tick.function().target_type(), no_op);
    EXPECT_EQ(provider.on_disconnected.function().target_type(),
              FakeProvider().on_disconnected.function().target_type());

    resources.write("excel-addin/index.html", "x");
    {
        // The provider can be used again after the failed attempt: this server takes the slot, and
        // the check after the block shows that its destructor gives it back.
        TickwellServer server(provider, TickwellServer::Options{resources.path(), system_clock()});
        EXPECT_NE(provider.on_tick.function().target_type(), no_op);
    }
    EXPECT_EQ(provider.on_tick.function().target_type(), no_op);
}

TEST(TickwellServerTls, RecordsAreStoredAndHandedOutAsCopies) {
    TempFolder resources;
    resources.write("excel-addin/index.html", "x");
    FakeProvider provider;
    TickwellServer server(provider, TickwellServer::Options{resources.path(), system_clock()});
    EXPECT_EQ(server.get_tls_status(), detail::initial_tls_status());

    Json record = host_tls_record();
    server.set_tls_status(record);
    // Neither a change to the record passed in nor one to the record handed out may reach the
    // stored one.
    record["source"] = "changed";
    Json copy = server.get_tls_status();
    copy["enabled"] = false;
    EXPECT_EQ(server.get_tls_status(), host_tls_record());

    // Without a callback a repair does not throw. It returns a record that carries the error, and
    // the next check shows that this record was stored too.
    EXPECT_EQ(
        json::write(server.repair_local_tls(), json::Style::Compact),
        R"({"enabled":false,"cert_path":null,"key_path":null,"trusted":null,"source":"repair","error":"TLS repair callback is not configured"})");
    EXPECT_EQ(server.get_tls_status()["source"], "repair");

    // With a callback in place, its result is both returned and stored, replacing the failed
    // attempt.
    server.set_tls_repair_callback([] { return host_tls_record(); });
    EXPECT_EQ(server.repair_local_tls(), host_tls_record());
    EXPECT_EQ(server.get_tls_status(), host_tls_record());

    // The return type has to be written out: a body that only throws would be deduced as void,
    // which does not fit a callback returning Json.
    server.set_tls_repair_callback([]() -> Json { throw RuntimeError("keychain locked"); });
    EXPECT_THROW(server.repair_local_tls(), RuntimeError);
    // The exception reaches the caller, and the record from the last successful repair stays in
    // place.
    EXPECT_EQ(server.get_tls_status(), host_tls_record());
}

}  // namespace
}  // namespace tickwell::server
