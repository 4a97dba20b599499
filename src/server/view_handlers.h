// The stored index of one repository as the explorer reads it: statistics, the file list, the
// chunks of one file and the call graph of its hubs, under /api/repos/:repo_id/.
//
// These endpoints only read and never create a database: a repository without an index
// directory is answered as not indexed (zero counts, empty lists).
//
// Thread safety: handlers run on any thread; they hold no lock across a database read.
#pragma once

#include <string_view>

#include "server/router.h"

namespace orvane::server {

platform::Task<platform::http::Response> index_stats_handler(std::shared_ptr<AppState> state,
                                                             RouteRequest req);
platform::Task<platform::http::Response> list_files_handler(std::shared_ptr<AppState> state,
                                                            RouteRequest req);
platform::Task<platform::http::Response> list_chunks_handler(std::shared_ptr<AppState> state,
                                                             RouteRequest req);
platform::Task<platform::http::Response> call_graph_handler(std::shared_ptr<AppState> state,
                                                            RouteRequest req);

// Whether `file` lies within the repository `key`: it has no "." or ".." component, and it equals
// the key or continues it with "/" or "\" (the key's one trailing separator ignored). Byte-exact.
bool file_within_repo(std::string_view file, std::string_view key);

void add_view_routes(Router& router);

}  // namespace orvane::server
