/*
 * Checks the pure start-up helpers, which work on in-memory settings and address texts and need no
 * runtime, database or socket.
 */
#include "main/startup.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

TEST(Startup, RemovedRepositoriesAreKnownOnlyByTheirGeneration) {
  config::Settings s;
  s.repos = {"/b", "/a"};
  // "/b" has no generation and "/a" is still configured, so neither counts as removed; the "/gone"
  // keys are given out of order to exercise the sort.
  s.repo_generations = {{"/a", 2}, {"/gone/z", 1}, {"/gone/y", 4}};
  EXPECT_EQ(removed_repo_keys(s), (std::vector<std::string>{"/gone/y", "/gone/z"}));
  EXPECT_EQ(generation_map(s), (std::map<std::string, std::uint32_t>{{"/a", 2}, {"/gone/y", 4}, {"/gone/z", 1}}));
  EXPECT_TRUE(removed_repo_keys(config::Settings{}).empty());
}

TEST(Startup, LoopbackBindTexts) {
  struct Case {
    const char* bind;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", true},        {"[::1]", true},
               {"0.0.0.0", false},  {"::", false},       {"192.168.1.5", false}, {"localhost", false}};
  // Streaming the bind text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_bind(c.bind), c.loopback) << c.bind;
}

}  // namespace
}  // namespace orvane::app
