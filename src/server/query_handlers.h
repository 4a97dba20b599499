// POST /api/query: one semantic code query against one repository, answered with the query
// engine's whole response as JSON. Both service clients are built from a copy of the current
// settings for each request; nothing outlives the request.
//
// Thread safety: the handler runs on any thread; it holds the settings lock only while copying.
#pragma once

#include "server/router.h"

namespace orvane::server {

platform::Task<platform::http::Response> query_handler(std::shared_ptr<AppState> state, RouteRequest req);

void add_query_routes(Router& router);

}  // namespace orvane::server
