// The ignored-file list of a repository under /api/repos/:repo_id/: ignoring a file (its rows
// deleted, its vectors dropped, its relative path put on the list), unignoring and the list.
//
// Ignore and unignore act only on repositories in the settings' `repos` (404 "repo not found")
// and hold the repository's lock, so they never interleave with each other or an index run.
// Every store failure is answered with 500 and its label.
//
// Thread safety: handlers run on any thread; they take the locks named above.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"

namespace orvane::server {

platform::Task<platform::http::Response> ignore_file_handler(std::shared_ptr<AppState> state,
                                                             RouteRequest req);
platform::Task<platform::http::Response> unignore_file_handler(std::shared_ptr<AppState> state,
                                                               RouteRequest req);
platform::Task<platform::http::Response> ignored_files_handler(std::shared_ptr<AppState> state,
                                                               RouteRequest req);

// The repository-relative form of `path` under `key` with "/" separators: nullopt when the key's
// components are not the path's first ones (a drive letter compared without case, every other
// component byte for byte; empty and "." components do not count); "" for the root itself.
std::optional<std::string> relative_form(std::string_view path, std::string_view key);

void add_ignore_routes(Router& router);

}  // namespace orvane::server
