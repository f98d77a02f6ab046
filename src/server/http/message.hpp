#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The serving layer's own request and response records; nothing of Beast shows here.
namespace tickwell::server::http {

struct Header {
    std::string name;
    std::string value;
};

// First header of that name (compared without regard to case), or nothing.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

struct Request {
    std::string method;    // "GET", "HEAD", ...
    std::string target;    // as received
    std::string raw_path;  // the target up to '?', still percent-encoded
    std::string path;      // raw_path percent-decoded
    std::string query;     // after '?', raw
    std::vector<Header> headers;

    // Splits and decodes `target`.
    static Request make(std::string method, std::string target, std::vector<Header> headers);

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The last value of a query parameter, decoded ('+' as space), or nothing.
    std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;

    Response() = default;
    Response(unsigned status_code, std::string content_type, std::string content);

    // A short text/plain answer.
    static Response text(unsigned status_code, std::string content);

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // Replaces every header of that name with one of the given value.
    void set_header(std::string_view name, std::string value);
};

// %XX sequences decoded to their bytes; malformed ones are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace tickwell::server::http
