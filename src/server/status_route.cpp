/*
 * Answers the two JSON routes that tell how the server is doing. The status report is put together
 * anew for each request from the provider, the server's counters and the transport-security
 * record, then written in the form that the request asks for. The values are read one after
 * another, so they need not all belong to the same instant.
 */
#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "server/client_frames.hpp"

#include <fmt/core.h>

#include <charconv>

namespace tickwell::server {

namespace {

// Rounded to one decimal place the way the decimal text shows it (ties go to even on the
// exact binary value), so 11.96 gives 12.0.
double round_to_tenth(double seconds) {
    const std::string text = fmt::format("{:.1f}", seconds);
    // Reading the text back gives a JSON number instead of a string. For example, 0.25 is an exact
    // tie and becomes 0.2.
    double rounded = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

// Only the exact value 1 counts for the parameter. Otherwise an Accept header that names
// text/html, as browsers send, selects the indented form.
bool wants_indented(const http::Request& request) {
    if (request.query_param("pretty") == "1") return true;
    const auto accept = request.header("accept");
    return accept && accept->find("text/html") != std::string_view::npos;
}

// A failure to get the diagnostics becomes an object with its text under "error", so the rest of
// the report is still delivered.
Json diagnostics_of(const providers::MarketDataProvider& provider) {
    try {
        Json diagnostics = provider.get_diagnostics();
        return protocol::is_empty(diagnostics) ? Json::object() : diagnostics;
    } catch (...) {
        Json failure = Json::object();
        failure["error"] = exception_text(std::current_exception());
        return failure;
    }
}

Json array_of(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const auto& text : texts) array.push_back(text);
    return array;
}

}  // namespace

http::Response TickwellServer::status(const http::Request& request) const {
    Json config = Json::object();
    config["host"] = provider.host();
    config["port"] = provider.port();
    config["client_id"] = provider.client_id();
    config["fut_exchange"] = provider.fut_exchange();
    Json diagnostics = diagnostics_of(provider);
    const Json symbols = array_of(provider.subscribed_symbols());
    const Json accounts = array_of(provider.subscribed_accounts());
    const bool connected = provider.is_connected();

    Json report = Json::object();
    report["connected"] = connected;
    report["provider_config"] = std::move(config);
    report["provider_diagnostics"] = std::move(diagnostics);
    report["symbols"] = symbols;
    // Counted from the copy reported above, so the list and its count agree even if a subscription
    // changes meanwhile.
    report["symbol_count"] = symbols.size();
    report["accounts"] = accounts;
    report["account_count"] = accounts.size();
    report["client_count"] = client_count();
    report["market_batch_min_interval_ms"] = market_batch_min_interval_ms;
    report["pending_market_symbol_count"] = pending_market_symbol_count();
    report["tls"] = get_tls_status();
    // Counts from the construction of this object, not from the latest start of the local server,
    // which the object outlives.
    report["uptime_seconds"] = round_to_tenth(_clock->wall_seconds() - _start_time);

    const auto style = wants_indented(request) ? json::Style::IndentedSorted : json::Style::Compact;
    return http::Response(200, "application/json", json::write(report, style) + "\n");
}

// Asks neither the provider nor any shared state, so it answers ok even while the provider is
// disconnected.
http::Response TickwellServer::health(const http::Request&) const {
    Json body = Json::object();
    body["ok"] = true;
    return http::Response(200, "application/json", json::write(body, json::Style::Compact));
}

}  // namespace tickwell::server
