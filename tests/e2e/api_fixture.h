// Test support: one running orvaned with a temporary HOME and data directory on a free port, and
// the settings file it reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/http_client.h"
#include "tests/e2e/process.h"
#include "tests/e2e/repo_id.h"

namespace orvane::testing {

class ApiTest : public ::testing::Test {
 public:
  using Clock = std::chrono::steady_clock;

 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  std::filesystem::path settings_file() const {
    return home_.path() / ".tamsolk" / "orvane" / "settings.json";
  }
  std::filesystem::path data_dir() const { return home_.path() / ".tamsolk" / "orvane"; }
  // A missing file gives an empty string here, on which read_settings() throws.
  std::string read_settings_text() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  nlohmann::json read_settings() const { return nlohmann::json::parse(read_settings_text()); }
  void write_settings(const nlohmann::json& s) {
    std::filesystem::create_directories(settings_file().parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // start() or a request can follow.
    std::ofstream(settings_file()) << s.dump(2);
  }
  static nlohmann::json base_settings() {
    return {{"version", 8},
            {"repos", nlohmann::json::array()},
            {"embedding",
             {{"provider", "voyage"}, {"model", "voyage-code-3"}, {"api_keys", nlohmann::json::array()}}},
            {"llm", {{"provider", "google"}, {"rerank_model", "r"}, {"api_keys", nlohmann::json::array()}}}};
  }

  // Starts orvaned; `wrapper` runs it through "/bin/sh -c" with that text before the binary.
  void start(std::vector<std::string> extra_args = {}, Env extra_env = {}, const std::string& wrapper = "") {
    port_ = free_port();
    Env env{{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    // Applied after the defaults, so a test can override HOME or NO_COLOR.
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> args = {"--port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (wrapper.empty()) {
      proc_ = std::make_unique<Process>(orvaned_path(), args, env);
    } else {
      // exec replaces the shell with the server, so proc_ refers to the server itself, which
      // inherits the limits and signal settings made by `wrapper`.
      std::string cmd = wrapper + " exec '" + orvaned_path().string() + "'";
      // Arguments are wrapped in single quotes and must not contain one.
      for (const auto& a : args) cmd += " '" + a + "'";
      proc_ = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", cmd}, env);
    }
    ASSERT_TRUE(proc_->wait_for_stdout("Orvane listening")) << proc_->out() << proc_->err();
  }

  CurlReply api(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::string>& extra = {}) {
    return curl(port_, method, target, body, extra);
  }

  nlohmann::json status_of(const std::string& repo) {
    auto r = api("GET", "/api/repos/" + repo_id_of(repo) + "/status");
    if (r.status != 200) return nullptr;
    // With exceptions off, a malformed body gives a discarded value. Like the null above, it is
    // not an object, so wait_status() keeps polling.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Polls the repository's status (GET /api/repos/:repo_id/status) until `done` holds; returns the last status read.
  nlohmann::json wait_status(const std::string& repo, const std::function<bool(const nlohmann::json&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + timeout;
    nlohmann::json st;
    for (;;) {
      st = status_of(repo);
      if (st.is_object() && done(st)) return st;
      // Checked after a read, so the status is fetched at least once. On timeout the result may
      // not satisfy `done`, and the caller has to check it.
      if (Clock::now() > deadline) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Members are destroyed in reverse order, so proc_ goes before the directory its process uses.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace orvane::testing
