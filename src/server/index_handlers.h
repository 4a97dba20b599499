// Index control, status, the index event stream and index removal under /api/repos/:repo_id/ and
// /api/index-all, /api/index-status.
//
// Runs, rebuilds and cancels act only on repositories in the settings' `repos` (404 "repo not
// found" otherwise). Index removal holds the process's settings-writer lock and the repository's
// lock from closing its database until the new generation is installed in the live settings, so
// no run or read reopens the old directory in between.
//
// Thread safety: handlers run on any thread; they take the locks named above.
#pragma once

#include <string>
#include <vector>

#include "server/router.h"

namespace orvane::server {

platform::Task<platform::http::Response> index_repo_handler(std::shared_ptr<AppState> state,
                                                            RouteRequest req);
platform::Task<platform::http::Response> rebuild_repo_handler(std::shared_ptr<AppState> state,
                                                              RouteRequest req);
platform::Task<platform::http::Response> cancel_index_handler(std::shared_ptr<AppState> state,
                                                              RouteRequest req);
platform::Task<platform::http::Response> index_all_handler(std::shared_ptr<AppState> state, RouteRequest req);
platform::Task<platform::http::Response> repo_status_handler(std::shared_ptr<AppState> state,
                                                             RouteRequest req);
platform::Task<platform::http::Response> index_status_handler(std::shared_ptr<AppState> state,
                                                              RouteRequest req);
platform::Task<platform::http::Response> index_events_handler(std::shared_ptr<AppState> state,
                                                              RouteRequest req);
platform::Task<platform::http::Response> delete_index_handler(std::shared_ptr<AppState> state,
                                                              RouteRequest req);

// Registers each repository added by a settings change (its status and its watcher, which waits
// for a folder that does not exist yet) and queues a run for each whose path is a directory.
platform::Task<void> start_added_repos(std::shared_ptr<AppState> state, std::vector<std::string> added);

// Whether an event of this kind goes to a stream opened for `key`: the per-file kinds always, the
// others only when their "repo" equals the key byte for byte.
bool event_passes(const indexing::IndexEvent& event, const std::string& key);

void add_index_routes(Router& router);

}  // namespace orvane::server
