#pragma once

namespace tickwell::server {

// The loopback port on which the local server serves the add-in, and which the add-in and
// the health probe expect it on.
inline constexpr unsigned short LOCAL_SERVER_PORT = 5005;

}  // namespace tickwell::server
