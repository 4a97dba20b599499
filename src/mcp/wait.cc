/*
 * Turns the state of a repository's index into a query or a message. decide_start makes the first
 * choice; run_wait_loop then sleeps, reads a status and lets wait_step judge it, until that gives
 * an outcome. Both judgements go through effective_state, so a queued run counts as indexing
 * whatever state the run before it left behind.
 */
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
      // A read exactly at the deadline is already late. Idle and error never look at the clock, so
      // a run that ends late still gets its real outcome.
      if (now < deadline) return std::nullopt;
      if (fresh) return WaitOutcome{true, "(still indexing; results may be incomplete)\n\n"};
      return WaitOutcome{false, "Codebase is indexing, use grep instead."};
  }
  return std::nullopt;
}

platform::Task<WaitOutcome> run_wait_loop(bool fresh, std::chrono::seconds wait,
                                          std::optional<std::uint64_t> triggered_after,
                                          std::function<SteadyTime()> now, SleepFn sleep,
                                          ReadStatusFn read_status) {
  const SteadyTime deadline = now() + wait;
  bool queued = triggered_after.has_value();
  for (;;) {
    auto sleeping = sleep(kStatusPoll);
    co_await std::move(sleeping);
    auto reading = read_status();
    StatusView view = co_await std::move(reading);
    // With 4 read before the trigger, an idle status of run 4 is the old result and the wait goes
    // on; run 5, or indexing, clears the flag for good.
    if (queued && (view.state == RepoState::kIndexing || view.run != *triggered_after)) queued = false;
    view.queued = queued;
    if (auto out = wait_step(view, fresh, now(), deadline)) co_return *out;
  }
}

}  // namespace orvane::mcp
