// Test support: one running orvaned that really indexes. A small source repository on disk, the
// fake embedding service (in this process) named by `embedding.voyage_base_url`, an API key, and
// helpers that read the status endpoints while runs come and go.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/api_fixture.h"
#include "tests/e2e/event_stream.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::testing {

class RunTest : public ApiTest {
 protected:
  // The fixture repository: three source files in two folders, plus what no run indexes.
  static constexpr int kFixtureFiles = 3;
  std::string make_repo(const std::string& name) {
    const std::filesystem::path root = repos_.path() / name;
    std::filesystem::create_directories(root / "src");
    std::filesystem::create_directories(root / "lib");
    std::filesystem::create_directories(root / ".git");
    std::ofstream(root / "src" / "app.py") << "from util import add\n\n"
                                              "def greet(name):\n    return 'hello ' + name\n\n"
                                              "def main():\n    print(greet('world'), add(1, 2))\n";
    std::ofstream(root / "src" / "util.py") << "def add(a, b):\n    return a + b\n";
    std::ofstream(root / "lib" / "calc.rs") << "pub fn mul(a: i64, b: i64) -> i64 {\n    a * b\n}\n";
    std::ofstream(root / ".git" / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(root / "notes.bin") << std::string("\0\1\2\3", 4);
    return root.string();
  }

  // Settings with these repositories, one API key and the fake embedding service.
  nlohmann::json run_settings(const std::vector<std::string>& repos) const {
    nlohmann::json s = base_settings();
    s["repos"] = repos;
    s["embedding"]["api_keys"] = nlohmann::json::array({"pa-e2e-key"});
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    return s;
  }

  static bool idle_with(const nlohmann::json& st, int files) {
    return st["state"] == "idle" && st["indexed_files"] == files && st["last_indexed_at"].is_string();
  }

  // The fake's received texts that contain `needle`.
  std::size_t embedded_texts_with(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : voyage_.received()) {
      for (const auto& t : r.input) n += t.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The binary goes before the fake service and the repositories.
  void TearDown() override { proc_.reset(); }

  fakes::FakeVoyage voyage_;
  TempDir repos_;
};

}  // namespace orvane::testing
