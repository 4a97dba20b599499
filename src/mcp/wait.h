// How a repository search treats the index before it queries: the decision on first look and the
// steps of the bounded wait for a run. The clock is the caller's, so the steps are pure and the
// loop runs on a virtual clock in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace orvane::mcp {

enum class RepoState { kIdle, kIndexing, kError, kNoEntry };

struct StatusView {
  RepoState state = RepoState::kNoEntry;
  std::optional<std::string> error;
  // A run was triggered and has not begun yet: counts as indexing.
  bool queued = false;
  // The identity of the latest run the engine began for the repository (0: none yet).
  std::uint64_t run = 0;
};

enum class StartAction { kWait, kQueryNow, kTriggerThenQuery, kTriggerThenWait };

StartAction decide_start(const StatusView& status, bool fresh, bool last_indexed_valid);

inline constexpr std::chrono::milliseconds kStatusPoll{500};

struct WaitOutcome {
  bool query = false;  // true: run the query with `text` as prefix; false: answer `text`
  std::string text;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One status read of the wait loop: an outcome, or none to sleep and read again.
std::optional<WaitOutcome> wait_step(const StatusView& status, bool fresh, SteadyTime now,
                                     SteadyTime deadline);

using SleepFn = std::function<platform::Task<void>(std::chrono::milliseconds)>;
using ReadStatusFn = std::function<platform::Task<StatusView>()>;

// The whole loop over a clock given as `now` and `sleep` (a virtual clock in tests). When the call
// sent a trigger, `triggered_after` is the run identity read before it: until the status shows a
// run of another identity (or indexing), the triggered run is still queued and counts as indexing.
// Runs are told apart by identity only: a run that fails again with the same text leaves the rest
// of the status unchanged.
platform::Task<WaitOutcome> run_wait_loop(bool fresh, std::chrono::seconds wait,
                                          std::optional<std::uint64_t> triggered_after,
                                          std::function<SteadyTime()> now, SleepFn sleep,
                                          ReadStatusFn read_status);

}  // namespace orvane::mcp
