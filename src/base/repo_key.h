// Repository keys and repository directory names: the one text that names a repository in every
// per-repository table, map and database of the process, and the name of its index directory.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::repo_key {

// Longest repository directory name, in UTF-8 bytes.
inline constexpr std::size_t MAX_REPO_NAME_BYTES = 64;

// The repository key of a root path, in the form of the platform this build runs on (the "/" form
// on Linux, so that a key stays a path that can be walked). Idempotent.
std::string normalize_repo_path(std::string_view path);

// "/" form: every `\` becomes `/`, case is kept, every trailing `/` and `\` is removed.
std::string normalize_repo_path_posix(std::string_view path);

// Windows form: every `/` becomes `\`, the text is lower-cased with the full Unicode default
// mapping (final sigma included), every trailing `\` and `/` is removed. Malformed UTF-8 is read
// as U+FFFD.
std::string normalize_repo_path_windows(std::string_view path);

// The directory and database name of a repository key: every character that is not alphanumeric
// (Unicode Alphabetic, or general category Nd, Nl, No) becomes one `_`, `_` is trimmed at both
// ends, and a result longer than 64 bytes keeps its last 64 bytes, cut at the next character
// boundary so that it stays valid UTF-8.
std::string sanitize_repo_name(std::string_view key);

// True when `name` can name a repository's index directory: not empty and not made only of ASCII
// digits (those would be the "rocksdb" folder itself or a generation folder), and a fixed point of
// `sanitize_repo_name` (no separators, no dots).
bool is_valid_repo_dir_name(std::string_view name);

// Succeeds when the key's directory name is valid; otherwise an error naming the key and the name.
Status check_repo_key(std::string_view key);

}  // namespace orvane::repo_key
