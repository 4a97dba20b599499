// DELETE /api/embedding-cache: removes the on-disk embedding cache entries of the cache directory
// resolved at start-up, all of them or those untouched for 30 days (`older_than` "all" or "30d").
//
// Thread safety: the purge runs on the blocking pool and takes no lock.
#pragma once

#include "server/router.h"

namespace orvane::server {

platform::Task<platform::http::Response> purge_embedding_cache_handler(std::shared_ptr<AppState> state,
                                                                       RouteRequest req);

void add_cache_routes(Router& router);

}  // namespace orvane::server
