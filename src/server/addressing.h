// What every handler shares: the JSON error body, repository ids in URLs and their decoding into
// repository keys, the read-only way to a repository's database, and copies of the settings.
//
// Thread safety: functions take the locks they need and hold none when they return.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "platform/platform.h"
#include "server/app_state.h"
#include "store/store.h"

namespace orvane::server {

using platform::Task;
using platform::http::Response;

// {"error": text} as compact application/json with `status`.
Response error_reply(unsigned status, std::string_view text);

// `label` + ": " + the error's own message (not its causes), status 500.
Response json_error(std::string_view label, const Error& error);

// Strict unpadded URL-safe base64; nullopt on any fault (padding, foreign characters, a length
// of 4n+1, non-zero unused bits).
std::optional<std::string> decode_base64url(std::string_view text);
std::string encode_base64url(std::string_view bytes);

// The repository key named by a `:repo_id`, or the 400 reply "invalid repo_id encoding".
std::expected<std::string, Response> decode_repo_id(std::string_view repo_id);

Task<std::uint32_t> repo_generation_for(const AppState& state, std::string key);
Task<config::Settings> settings_snapshot(const AppState& state);

// The open database, nullopt when the repository is not indexed (it is not in the settings, or
// its directory is missing: nothing is opened or created), or the 500 reply "failed to open index
// DB: ...". The read-only way to a database: every GET reaches one through it.
Task<std::expected<std::optional<store::DbHandle>, Response>> resolve_repo_db(const AppState& state,
                                                                              std::string key);

}  // namespace orvane::server
