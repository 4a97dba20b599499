// Paths the MCP tools accept from clients: the file path inside a repository and the workspace
// that a search may add to the settings.
//
// Pure functions apart from the file-system lookups of `resolve_under_root` and
// `check_auto_add_workspace`; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/base.h"

namespace orvane::mcp {

// root + "/" + relative. Trailing separators of root and "\" in relative (read as "/") are
// normalised; an empty, absolute, or "."/".." -bearing relative path is refused.
Result<std::string> join_repo_path(std::string_view root, std::string_view relative);

// The canonical path of `joined` (links resolved) when it exists and lies under the canonical
// `root`; an error otherwise.
Result<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                 const std::filesystem::path& joined);

// Whether a workspace that is not configured may be added: refused (with the error's text) when
// it is not absolute, is the filesystem root, is or contains the home directory, is, contains or
// lies inside the data directory, the folder of the settings file (under the home directory) or
// the embedding cache, is a top-level shared folder (/home, /tmp, /opt, /srv, /mnt, /media) or
// lies in a system directory (/usr, /var, /etc, ...). An empty directory argument is not checked.
Status check_auto_add_workspace(const std::filesystem::path& workspace, const std::filesystem::path& home_dir,
                                const std::filesystem::path& data_dir,
                                const std::filesystem::path& embeddings_dir);

}  // namespace orvane::mcp
