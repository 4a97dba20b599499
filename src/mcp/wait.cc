#include "mcp/wait.h"

namespace orvane::mcp {
namespace {

RepoState effective_state(const StatusView& s) {
  if (s.queued && s.state != RepoState::kIndexing) return RepoState::kIndexing;
  return s.state;
}

}  // namespace

StartAction decide_start(const StatusView& status, bool fresh, bool last_indexed_valid) {
  if (effective_state(status) == RepoState::kIndexing) return StartAction::kWait;
  if (!fresh) return StartAction::kTriggerThenWait;
  return last_indexed_valid ? StartAction::kQueryNow : StartAction::kTriggerThenQuery;
}

std::optional<WaitOutcome> wait_step(const StatusView& status, bool fresh, SteadyTime now,
                                     SteadyTime deadline) {
  switch (effective_state(status)) {
    case RepoState::kIdle:
      return WaitOutcome{true, ""};
    case RepoState::kError: {
      const std::string err = status.error.value_or("unknown error");
      if (fresh) {
        return WaitOutcome{true, "(index refresh failed: " + err + "; showing previous results)\n\n"};
      }
      return WaitOutcome{false,
                         "Error: indexing failed (" + err + "). Use grep to search the codebase directly."};
    }
    case RepoState::kIndexing:
    case RepoState::kNoEntry:
      if (now < deadline) return std::nullopt;
      if (fresh) return WaitOutcome{true, "(still indexing; results may be incomplete)\n\n"};
      return WaitOutcome{false, "Codebase is indexing, use grep instead."};
  }
  return std::nullopt;
}

WaitOutcome run_wait_loop(bool fresh, std::chrono::seconds wait, const std::function<SteadyTime()>& now,
                          const std::function<void(std::chrono::milliseconds)>& sleep,
                          const std::function<StatusView()>& read_status) {
  const SteadyTime deadline = now() + wait;
  for (;;) {
    sleep(kStatusPoll);
    if (auto out = wait_step(read_status(), fresh, now(), deadline)) return *out;
  }
}

}  // namespace orvane::mcp
