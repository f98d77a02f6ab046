/*
 * Builds an OpenAPI document and the HTML pages that present it once, when the routes are added,
 * and then serves them as fixed text. The document is made first; its JSON form and both reference
 * pages come from that same object, so they cannot disagree. Text read from the document is
 * escaped on its way into the HTML. The handlers share no state: each holds its own finished text,
 * and a later change to the application does not show in it.
 */
#include "server/self_description.hpp"

#include "server/http/app.hpp"

namespace tickwell::server {

namespace {

// Only styles written in the page itself; no script, no request to anywhere.
constexpr std::string_view PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

// Both kinds of quote are escaped as well, so the result fits inside a quoted attribute, such as
// the link in api_reference_page, as well as in running text. Each input character is looked at
// once, so the ampersand that begins a written entity is not escaped again; text that is already
// escaped must not be passed in.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A value of any other type gives empty text, so the page is still built, with that piece blank.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

Json json_operation(std::string_view summary, std::string_view operation_id, Json parameters) {
    Json content = Json::object();
    // An empty schema admits any JSON value: the document says that the answer is JSON but not
    // what members it has.
    content["application/json"] = Json{{"schema", Json::object()}};
    Json ok = Json::object();
    ok["description"] = "Successful Response";
    ok["content"] = std::move(content);
    Json operation = Json::object();
    operation["summary"] = summary;
    operation["operationId"] = operation_id;
    // The member is left out when there are no parameters, so a reader has to test for it first,
    // as api_reference_page does.
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    operation["responses"] = Json{{"200", std::move(ok)}};
    return operation;
}

// The three HTML routes answer through here, which is how each page gets the policy. A browser
// would block a script or an image added to a page unless PAGE_POLICY is changed with it.
http::Response page(std::string body) {
    http::Response response(200, "text/html; charset=utf-8", std::move(body));
    response.set_header("Content-Security-Policy", std::string(PAGE_POLICY));
    return response;
}

// Leaves the body and html elements open, so the caller must append the closing tags. The title is
// escaped here and has to come in as plain text.
std::string page_head(std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escape(title) +
           "</title>\n<style>body{font-family:sans-serif;margin:2em;max-width:50em}"
           "code{background:#f2f2f2;padding:0 .2em}.op{border:1px solid #ccc;border-radius:4px;"
           "padding:.5em 1em;margin:1em 0}.method{font-weight:bold;text-transform:uppercase}"
           "</style>\n</head>\n<body>\n";
}

}  // namespace

Json openapi_document(std::string_view title, std::string_view version) {
    Json pretty = Json::object();
    pretty["name"] = "pretty";
    pretty["in"] = "query";
    pretty["required"] = false;
    pretty["description"] = "1 for the indented form with sorted keys";
    pretty["schema"] = Json{{"type", "string"}};

    // The paths are entered by hand and not read from the application's routes: a new JSON route
    // appears in the document and on the pages only once it is added here.
    Json paths = Json::object();
    // Only this operation lists the parameter, because the health handler ignores its request and
    // writes the compact form whatever the query says.
    paths["/status"] =
        Json{{"get", json_operation("Status", "status_status_get", Json::array({pretty}))}};
    paths["/health"] = Json{{"get", json_operation("Health", "health_health_get", Json::array())}};

    Json info = Json::object();
    info["title"] = title;
    info["version"] = version;
    Json document = Json::object();
    document["openapi"] = "3.1.0";
    document["info"] = std::move(info);
    document["paths"] = std::move(paths);
    return document;
}

// Expects the shape that openapi_document builds: the title and version under info, the paths, and
// a summary in each operation are read without a test for their presence.
std::string api_reference_page(const Json& document, bool interactive) {
    const std::string title = text_of(document["info"]["title"]);
    const std::string version = text_of(document["info"]["version"]);
    // The title Tickwell gives "Tickwell - API" for the interactive page and "Tickwell - API
    // reference" for the other.
    std::string out = page_head(title + (interactive ? " - API" : " - API reference"));
    out += "<h1>" + html_escape(title) + " <small>" + html_escape(version) + "</small></h1>\n";
    out += "<p>OpenAPI document: <a href=\"/openapi.json\">/openapi.json</a></p>\n";
    for (const auto& [path, operations] : document["paths"].items()) {
        for (const auto& [method, operation] : operations.items()) {
            out += "<div class=\"op\"><span class=\"method\">" + html_escape(method) +
                   "</span> <code>" + html_escape(path) + "</code> &mdash; " +
                   html_escape(text_of(operation["summary"]));
            if (operation.contains("parameters")) {
                out += "<ul>";
                for (const auto& parameter : operation["parameters"]) {
                    out += "<li><code>" + html_escape(text_of(parameter["name"])) + "</code> (" +
                           html_escape(text_of(parameter["in"])) +
                           "): " + html_escape(text_of(parameter["description"])) + "</li>";
                }
                out += "</ul>";
            }
            // A plain link can send nothing but a GET, so other methods get none. The path serves
            // as the address as it stands, which suits paths without placeholders.
            if (interactive && method == "get") {
                out += " <a href=\"" + html_escape(path) + "\">Try it</a>";
            }
            out += "</div>\n";
        }
    }
    out += "</body>\n</html>\n";
    return out;
}

// The constructor of TickwellServer calls this before _register_routes, so these paths are entered
// ahead of the mounts at /docs and at the root, which overlap them.
void add_self_description_routes(http::App& app, std::string_view version) {
    const Json document = openapi_document(app.title(), version);
    const std::string document_text = json::write(document, json::Style::Compact);
    const std::string docs = api_reference_page(document, true);
    const std::string reference = api_reference_page(document, false);
    const std::string redirect_helper =
        page_head(app.title() + " - OAuth2 redirect") +
        "<p>This API uses no authorisation; there is nothing to do here.</p>\n</body>\n</html>\n";

    // The text is captured by copy because the local strings are gone when the first request
    // arrives.
    app.add_route("/openapi.json", [document_text](const http::Request&) {
        return http::Response(200, "application/json", document_text);
    });
    app.add_route("/docs", [docs](const http::Request&) { return page(docs); });
    app.add_route("/docs/oauth2-redirect",
                  [redirect_helper](const http::Request&) { return page(redirect_helper); });
    app.add_route("/redoc", [reference](const http::Request&) { return page(reference); });
}

}  // namespace tickwell::server
