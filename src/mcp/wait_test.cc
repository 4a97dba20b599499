#include "mcp/wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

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

// A virtual clock: sleeping advances it; each status read takes the next scripted status.
struct VirtualLoop {
  std::vector<StatusView> script;
  std::size_t reads = 0;
  SteadyTime t{};
  std::chrono::milliseconds slept{0};

  WaitOutcome run(bool fresh, std::chrono::seconds wait) {
    return run_wait_loop(
        fresh, wait, [this] { return t; },
        [this](std::chrono::milliseconds d) {
          t += d;
          slept += d;
        },
        [this] { return script[std::min(reads++, script.size() - 1)]; });
  }
};

TEST(WaitLoop, Table) {
  const StatusView idle{RepoState::kIdle, {}, false};
  const StatusView indexing{RepoState::kIndexing, {}, false};
  const StatusView none{RepoState::kNoEntry, {}, false};
  const StatusView queued{RepoState::kIdle, {}, true};
  const StatusView failed{RepoState::kError, "disk full", false};
  const StatusView failed_bare{RepoState::kError, std::nullopt, false};
  struct Case {
    std::string name;
    std::vector<StatusView> script;
    bool fresh;
    std::chrono::seconds wait;
    bool query;
    std::string text;
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {"idle at first read", {idle}, false, 50s, true, "", 1},
      {"indexing then idle", {indexing, indexing, idle}, false, 50s, true, "", 3},
      {"a queued run is waited for", {queued, queued, idle}, false, 50s, true, "", 3},
      {"error when fresh",
       {failed},
       true,
       50s,
       true,
       "(index refresh failed: disk full; showing previous results)\n\n",
       1},
      {"error when stale",
       {indexing, failed},
       false,
       50s,
       false,
       "Error: indexing failed (disk full). Use grep to search the codebase directly.",
       2},
      {"error without text",
       {failed_bare},
       false,
       50s,
       false,
       "Error: indexing failed (unknown error). Use grep to search the codebase directly.",
       1},
      {"deadline when fresh",
       {indexing},
       true,
       2s,
       true,
       "(still indexing; results may be incomplete)\n\n",
       4},
      {"deadline when stale", {none}, false, 2s, false, "Codebase is indexing, use grep instead.", 4},
      {"zero wait still sleeps and reads once",
       {indexing},
       false,
       0s,
       false,
       "Codebase is indexing, use grep instead.",
       1},
      {"zero wait and idle", {idle}, false, 0s, true, "", 1},
  };
  for (const Case& c : cases) {
    VirtualLoop loop{c.script};
    const WaitOutcome out = loop.run(c.fresh, c.wait);
    EXPECT_EQ(out.query, c.query) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(loop.reads, c.reads) << c.name;
    EXPECT_EQ(loop.slept, kStatusPoll * static_cast<int>(c.reads)) << c.name;
  }
  EXPECT_EQ(std::string("(still indexing; results may be incomplete)\n\n").size(), 45u);
}

}  // namespace
}  // namespace orvane::mcp
