// Process start: the start-up sequence of orvaned and serving.
//
// `async_main` runs the steps strictly in order, on the process's main thread; every start-up
// failure prints one line beginning "error: " to standard error and exits with status 2, a failure
// while serving exits with status 1.
#pragma once

#include <cstdint>

#include "platform/runtime.h"

namespace orvane::app {

inline constexpr std::uint16_t DEFAULT_PORT = 6699;
inline constexpr const char* DEFAULT_BIND = "127.0.0.1";

// Sets each storage tuning variable that is absent from the environment to its default.
void seed_rocksdb_env();

platform::Task<void> async_main(platform::Runtime& runtime, int argc, char** argv);

}  // namespace orvane::app
