// The whole-binary log capture of the LLM tests: every line logged while the tests run, and every
// error text they looked at, is scanned for the tests' API keys when the binary ends.
#include <mutex>

#include "base/base.h"
#include "llm/test_util.h"

namespace orvane::llm::testing {

namespace {

std::mutex g_mu;  // guards g_transcript
std::string g_transcript;

class KeyScan : public ::testing::Environment {
 public:
  void SetUp() override {
    log::install(*log::Filter::parse("trace"), false);
    log::capture_for_tests(true);
  }
  void TearDown() override {
    take_log();
    std::lock_guard lock(g_mu);
    for (const std::string& k : leaked_keys(g_transcript)) {
      ADD_FAILURE() << "API key " << k.substr(0, 6) << "... appears in a log line or error text";
    }
    log::capture_for_tests(false);
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KeyScan);

}  // namespace

std::vector<std::string> leaked_keys(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& k : secret_keys()) {
    // A prefix long enough to be the key's own text counts as well.
    if (text.find(k.substr(0, 14)) != std::string_view::npos) out.push_back(k);
  }
  return out;
}

std::string take_log() {
  std::string lines = log::take_captured();
  std::lock_guard lock(g_mu);
  g_transcript += lines;
  return lines;
}

std::string seen(const Error& e) {
  std::string text = e.full();
  std::lock_guard lock(g_mu);
  g_transcript += "error: " + text + "\n";
  return text;
}

}  // namespace orvane::llm::testing
