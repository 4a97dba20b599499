/*
 * Checks the first decision and the wait loop against tables, without real waiting. VirtualLoop
 * supplies the clock, the sleep and the status reads that run_wait_loop asks for, all working on
 * its own fields, so a wait of 50 seconds costs no time. Each row then compares the outcome with
 * the number of reads and the virtual time slept, which fixes how often the loop polls as well as
 * what it answers.
 */
#include "mcp/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

// Indexing or queued wins over both flags. After that a stale index has to be triggered and waited
// for whatever last_valid says, and a fresh one is queried at once, with a trigger first when
// last_valid is false.
TEST(StartDecision, Table) {
  struct Case {
    StatusView status;
    bool fresh;
    bool last_valid;
    StartAction action;
  };
  const StatusView idle{RepoState::kIdle, {}, false};
  const StatusView indexing{RepoState::kIndexing, {}, false};
  const StatusView error{RepoState::kError, "boom", false};
  const StatusView none{RepoState::kNoEntry, {}, false};
  // The state is idle, so only the queued flag can make this one wait.
  const StatusView queued{RepoState::kIdle, {}, true};
  const std::vector<Case> cases = {
      {indexing, true, true, StartAction::kWait},
      {indexing, false, false, StartAction::kWait},
      {queued, true, true, StartAction::kWait},
      {queued, false, false, StartAction::kWait},
      {idle, true, true, StartAction::kQueryNow},
      {error, true, true, StartAction::kQueryNow},
      {none, true, true, StartAction::kQueryNow},
      {idle, true, false, StartAction::kTriggerThenQuery},
      {none, true, false, StartAction::kTriggerThenQuery},
      {idle, false, true, StartAction::kTriggerThenWait},
      {error, false, false, StartAction::kTriggerThenWait},
      {none, false, true, StartAction::kTriggerThenWait},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(decide_start(c.status, c.fresh, c.last_valid), c.action) << "case " << i;
  }
}

// A virtual clock: sleeping advances it; each status read takes the next scripted status. The loop
// is the production coroutine, driven on a runtime of its own.
struct VirtualLoop {
  // Must hold at least one status. The last one repeats once the script runs out, so a single
  // entry is enough to play a run that never ends.
  std::vector<StatusView> script;
  // Goes on counting past the end of the script, which lets a row with one status expect four
  // reads.
  std::size_t reads = 0;
  SteadyTime t{};
  std::chrono::milliseconds slept{0};

  static platform::Task<void> drive(VirtualLoop* self, bool fresh, std::chrono::seconds wait,
                                    std::optional<std::uint64_t> triggered_after, WaitOutcome* out) {
    std::function<SteadyTime()> now = [self] { return self->t; };
    // A coroutine lambda reaches its captures through the closure object. The closures are moved
    // into the parameters of run_wait_loop, which live as long as its frame, so self stays
    // reachable across each suspension.
    SleepFn sleep = [self](std::chrono::milliseconds d) -> platform::Task<void> {
      self->t += d;
      self->slept += d;
      co_return;
    };
    ReadStatusFn read = [self]() -> platform::Task<StatusView> {
      co_return self->script[std::min(self->reads++, self->script.size() - 1)];
    };
    auto looping =
        run_wait_loop(fresh, wait, triggered_after, std::move(now), std::move(sleep), std::move(read));
    *out = co_await std::move(looping);
  }

  WaitOutcome run(bool fresh, std::chrono::seconds wait, std::optional<std::uint64_t> triggered_after) {
    platform::Runtime rt(1, 1);
    WaitOutcome out;
    // block_on returns after the coroutine has finished, so the pointers to this object and to the
    // local out remain valid throughout.
    rt.block_on(drive(this, fresh, wait, triggered_after, &out));
    return out;
  }
};

// Takes the status by value, so the shared constants in the table keep run 0.
StatusView with_run(StatusView v, std::uint64_t run) {
  v.run = run;
  return v;
}

TEST(WaitLoop, Table) {
  const StatusView idle{RepoState::kIdle, {}, false};
  const StatusView indexing{RepoState::kIndexing, {}, false};
  const StatusView none{RepoState::kNoEntry, {}, false};
  const StatusView failed{RepoState::kError, "disk full", false};
  const StatusView failed_bare{RepoState::kError, std::nullopt, false};
  const std::optional<std::uint64_t> untriggered;
  struct Case {
    std::string name;
    std::vector<StatusView> script;
    std::optional<std::uint64_t> triggered_after;  // the run identity read before our trigger
    bool fresh;
    std::chrono::seconds wait;
    bool query;
    std::string text;
    std::size_t reads;
  };
  // With a wait of 2s and a poll of 500ms the reads fall at 0.5, 1, 1.5 and 2 seconds, and the
  // fourth is no longer before the deadline. The queued row that times out shows an old failure of
  // run 7 being held back: the answer speaks of indexing, not of the failed disk.
  const std::vector<Case> cases = {
      {"idle at first read", {idle}, untriggered, false, 50s, true, "", 1},
      {"indexing then idle", {indexing, indexing, idle}, untriggered, false, 50s, true, "", 3},
      {"a queued run is waited for until it begins and ends",
       {with_run(idle, 4), with_run(idle, 4), with_run(indexing, 5), with_run(idle, 5)},
       4,
       false,
       50s,
       true,
       "",
       4},
      {"a run that began and ended between two reads",
       {with_run(idle, 4), with_run(idle, 5)},
       4,
       false,
       50s,
       true,
       "",
       2},
      {"a repeated failure is told apart by its identity",
       {with_run(failed, 7), with_run(failed, 7), with_run(failed, 8)},
       7,
       false,
       50s,
       false,
       "Error: indexing failed (disk full). Use grep to search the codebase directly.",
       3},
      {"a repeated failure of a fresh index",
       {with_run(failed, 7), with_run(failed, 8)},
       7,
       true,
       50s,
       true,
       "(index refresh failed: disk full; showing previous results)\n\n",
       2},
      {"a queued run that never begins times out",
       {with_run(failed, 7)},
       7,
       false,
       2s,
       false,
       "Codebase is indexing, use grep instead.",
       4},
      {"error when fresh",
       {failed},
       untriggered,
       true,
       50s,
       true,
       "(index refresh failed: disk full; showing previous results)\n\n",
       1},
      {"error when stale",
       {indexing, failed},
       untriggered,
       false,
       50s,
       false,
       "Error: indexing failed (disk full). Use grep to search the codebase directly.",
       2},
      {"error without text",
       {failed_bare},
       untriggered,
       false,
       50s,
       false,
       "Error: indexing failed (unknown error). Use grep to search the codebase directly.",
       1},
      {"deadline when fresh",
       {indexing},
       untriggered,
       true,
       2s,
       true,
       "(still indexing; results may be incomplete)\n\n",
       4},
      {"deadline when stale",
       {none},
       untriggered,
       false,
       2s,
       false,
       "Codebase is indexing, use grep instead.",
       4},
      {"zero wait still sleeps and reads once",
       {indexing},
       untriggered,
       false,
       0s,
       false,
       "Codebase is indexing, use grep instead.",
       1},
      {"zero wait and idle", {idle}, untriggered, false, 0s, true, "", 1},
  };
  for (const Case& c : cases) {
    // A new loop for each row starts the clock, the read counter and the slept time from zero.
    VirtualLoop loop{c.script};
    const WaitOutcome out = loop.run(c.fresh, c.wait, c.triggered_after);
    EXPECT_EQ(out.query, c.query) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(loop.reads, c.reads) << c.name;
    // Holds because the loop sleeps before each read, the first included: three reads mean 1500ms.
    EXPECT_EQ(loop.slept, kStatusPoll * static_cast<int>(c.reads)) << c.name;
  }
  // 43 visible characters and the two newlines that set the prefix apart from the results.
  EXPECT_EQ(std::string("(still indexing; results may be incomplete)\n\n").size(), 45u);
}

}  // namespace
}  // namespace orvane::mcp
