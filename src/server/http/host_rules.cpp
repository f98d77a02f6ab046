/*
 * Judges the Host and Origin values of a request by comparing them, lower-cased, with fixed
 * loopback names. A missing Host fails its check, while a missing Origin passes.
 */
#include "server/http/host_rules.hpp"

#include "common/text.hpp"

#include <string>

namespace tickwell::server::http {

namespace {

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (const char c : text) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

}  // namespace

bool is_loopback_host(std::optional<std::string_view> host) {
    if (!host) return false;
    const std::string value = text::to_lower_ascii(*host);
    for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!std::string_view(value).starts_with(name)) continue;
        const std::string_view rest = std::string_view(value).substr(name.size());
        // What follows the name must be nothing or a colon and one to five digits:
        // "localhost:8080" passes, "localhost:" and "localhost.example" do not.
        if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
    }
    return false;
}

bool is_own_origin(std::optional<std::string_view> origin, unsigned short port) {
    if (!origin) return true;
    const std::string value = text::to_lower_ascii(*origin);
    for (const std::string_view scheme : {"http", "https"}) {
        for (const std::string_view host : {"127.0.0.1", "localhost"}) {
            if (value ==
                std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace tickwell::server::http
