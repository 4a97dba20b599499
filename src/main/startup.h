// Process start: the start-up sequence of orvaned and serving.
//
// `async_main` runs the steps strictly in order, on the process's main thread; every start-up
// failure prints one line beginning "error: " to standard error and exits with status 2, a failure
// while serving exits with status 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"

namespace orvane::app {

inline constexpr std::uint16_t DEFAULT_PORT = 6699;
inline constexpr const char* DEFAULT_BIND = "127.0.0.1";

// The keys of `repo_generations` that `repos` does not hold (repositories removed from the list),
// sorted: the start-up sweep removes their stale generations too, after those of `repos`, but only
// the repositories of `repos` keep their current index directory from any sweep.
std::vector<std::string> removed_repo_keys(const config::Settings& settings);
std::map<std::string, std::uint32_t> generation_map(const config::Settings& settings);
// Whether the bind text names a loopback address ("127.0.0.1", "::1", "[::1]", ...).
bool is_loopback_bind(const std::string& bind);

// Sets each storage tuning variable that is absent from the environment to its default.
void seed_rocksdb_env();

platform::Task<void> async_main(platform::Runtime& runtime, int argc, char** argv);

}  // namespace orvane::app
