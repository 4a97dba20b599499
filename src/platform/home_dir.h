// The user's home directory.
//
// On Linux: $HOME when it is set and not empty, else the home directory of the current user in the
// password database. On Windows it is the user-profile known folder; that lookup lives behind the
// same function and no environment variable is consulted there.
//
// Thread safety: safe to call from any thread (reads the environment, which start-up no longer
// changes once tasks run).
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::platform {

std::optional<std::filesystem::path> home_dir();

}  // namespace orvane::platform
