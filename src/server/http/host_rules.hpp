#pragma once

#include <optional>
#include <string_view>

// Who may talk to the loopback server.
namespace tickwell::server::http {

// True when a Host header names 127.0.0.1, localhost or [::1], with or without a port.
// Guards against DNS rebinding: a page of another site that resolves its own name to the
// loopback address still sends that name.
bool is_loopback_host(std::optional<std::string_view> host);

// True when a WebSocket handshake may go on: no Origin header, or one of this server's
// own origins, http or https, on 127.0.0.1 or localhost and the server's port. Any other
// web page must not read the stream.
bool is_own_origin(std::optional<std::string_view> origin, unsigned short port);

}  // namespace tickwell::server::http
