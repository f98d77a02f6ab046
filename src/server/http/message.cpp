/*
 * Splits a request target into path and query, decodes percent-encoded text, and finds or replaces
 * headers by name. Request::make splits the target once and keeps the query raw; query_param scans
 * that query anew on each call, decoding names and values with percent_decode.
 */
#include "server/http/message.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tickwell::server::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // Comparing sizes first spares the two lower-cased copies when the lengths differ.
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    for (const auto& header : headers) {
        // The view points into the stored header, so it must not outlive the list or a change to
        // it.
        if (same_name(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must be present: a "%4" that ends the text is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again, so
                // "%2541" becomes "%41".
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus_as_space && c == '+' ? ' ' : c;
    }
    return out;
}

Request Request::make(std::string method, std::string target, std::vector<Header> headers) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    const auto question = request.target.find('?');
    request.raw_path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    // Decoding comes after the split, so an encoded "%3F" stays in the path instead of starting
    // the query.
    request.path = percent_decode(request.raw_path);
    request.headers = std::move(headers);
    return request;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto pair : text::split_keep_empty(query, '&')) {
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const std::string key = percent_decode(pair.substr(0, equals), true);
        if (key != name) continue;
        // The scan goes on after a match, so "a=1&a=2" yields "2". A name without '=' yields an
        // empty string, not nothing.
        found = equals == std::string_view::npos ? std::string()
                                                 : percent_decode(pair.substr(equals + 1), true);
    }
    return found;
}

Response::Response(unsigned status_code, std::string content_type, std::string content)
    : status(status_code),
      headers{{"Content-Type", std::move(content_type)}},
      body(std::move(content)) {}

Response Response::text(unsigned status_code, std::string content) {
    return Response(status_code, "text/plain; charset=utf-8", std::move(content));
}

void Response::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const Header& header) { return same_name(header.name, name); });
    // The new header goes last, wherever the old one stood.
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace tickwell::server::http
