#pragma once

#include "common/json.hpp"

#include <string>
#include <string_view>

namespace tickwell::server {

namespace http {
class App;
}

// The application's description of itself: an OpenAPI document of its JSON routes at
// /openapi.json, and pages that present it at /docs and /redoc (with the helper page
// /docs/oauth2-redirect). The pages are complete in themselves: they load nothing from
// anywhere, so they work offline.
void add_self_description_routes(http::App& app, std::string_view version);

// The OpenAPI document, titled after the app.
Json openapi_document(std::string_view title, std::string_view version);

// An HTML page that lists the document's operations; `interactive` adds a link that runs
// each GET operation.
std::string api_reference_page(const Json& document, bool interactive);

}  // namespace tickwell::server
