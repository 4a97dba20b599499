// How a repository search treats the index before it queries: the decision on first look and the
// steps of the bounded wait for a run. The clock is the caller's, so the steps are pure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvane::mcp {

enum class RepoState { kIdle, kIndexing, kError, kNoEntry };

struct StatusView {
  RepoState state = RepoState::kNoEntry;
  std::optional<std::string> error;
  // A run was triggered and has not begun yet: counts as indexing.
  bool queued = false;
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

// The whole loop over a clock given as `now` and `sleep` (a virtual clock in tests).
WaitOutcome run_wait_loop(bool fresh, std::chrono::seconds wait, const std::function<SteadyTime()>& now,
                          const std::function<void(std::chrono::milliseconds)>& sleep,
                          const std::function<StatusView()>& read_status);

}  // namespace orvane::mcp
