// The child-process harness fails a test whose child reported a memory or undefined-behaviour fault,
// whether the child ended on it or was still running when the test ended.
#include "tests/e2e/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::testing {
namespace {

// Runs `script` under /bin/sh; waits for its exit when `wait` is set, else for "ready" on stdout.
void run_child(const char* script, bool wait) {
  Process p("/bin/sh", {"-c", script}, {});
  if (wait) {
    EXPECT_TRUE(p.wait_exit());
  } else {
    EXPECT_TRUE(p.wait_for_stdout("ready"));
  }
}

TEST(ProcessTest, AddressSanitizerReportOfAnExitedChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      run_child("echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1' >&2; exit 1", true),
      "heap-use-after-free");
}

TEST(ProcessTest, ChildEndedByAbortFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(run_child("kill -ABRT $$", true), "ended by signal 6");
}

TEST(ProcessTest, ReportOfAChildStillRunningAtTheEndFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      run_child("echo 'src/a.cc:3:5: runtime error: signed integer overflow' >&2; echo ready; exec sleep 60",
                false),
      "signed integer overflow");
}

TEST(ProcessTest, LeakReportAtExitFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      run_child("echo '==9==ERROR: LeakSanitizer: detected memory leaks' >&2; exit 23", true),
      "detected memory leaks");
}

TEST(ProcessTest, CleanChildrenThatExitOrAreKilledPass) {
  // Each of these ends the test without a failure: an error exit, a child the test kills, error text
  // that is not a sanitizer report.
  run_child("echo 'ERROR: bad --port' >&2; exit 2", true);
  run_child("echo 'runtime error while reading' >&2; echo ready; exec sleep 60", false);
  Process p("/bin/sh", {"-c", "echo ready; exec sleep 60"}, {});
  ASSERT_TRUE(p.wait_for_stdout("ready"));
  p.kill();
  EXPECT_EQ(p.wait_exit(std::chrono::milliseconds(0)), 128 + 9);
}

TEST(ProcessTest, SanitizerReportMarks) {
  const struct {
    std::string text;
    bool report;
  } cases[] = {
      {"==1==ERROR: AddressSanitizer: stack-buffer-overflow", true},
      {"==1==ERROR: LeakSanitizer: detected memory leaks", true},
      {"x.cc:1:2: runtime error: load of misaligned address", true},
      {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cc:1:2", true},
      {"[error] index run failed: runtime error", false},
      {"ERROR: the port is in use", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_sanitizer_report(c.text), c.report) << c.text;
}

}  // namespace
}  // namespace orvane::testing
