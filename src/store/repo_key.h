// Repository keys: the one text that names a repository in every per-repository table, map and
// database of the process. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::store {

// The repository key of a root path. On "/" systems: every `\` becomes `/`, case is kept, trailing
// separators are removed. Idempotent.
std::string normalize_repo_path(std::string_view path);

}  // namespace orvane::store
