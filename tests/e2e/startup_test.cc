// The real orvaned binary: start-up order, its error lines and exit codes, serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/process.h"

namespace orvane::testing {
namespace {
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

class StartupTest : public ::testing::Test {
 protected:
  Env env(Env extra = {}) {
    Env e{{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  fs::path settings_file() const { return home_.path() / ".tamsolk" / "orvane" / "settings.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << text;
  }
  static std::string settings_with(const std::string& extra) {
    return R"({"version": 8, "repos": [], "embedding": {"provider": "voyage", "model": "m", "api_keys": []},
      "llm": {"provider": "google", "rerank_model": "r", "api_keys": []})" +
           extra + "}";
  }

  TempDir home_;
};

TEST_F(StartupTest, ServesAndAnswersUnknownPathsWithJson404) {
  const int port = free_port();
  Process p(orvaned_path(), {"--port", std::to_string(port)}, env());
  ASSERT_TRUE(p.wait_for_stdout("Orvane listening on http://127.0.0.1:" + std::to_string(port)))
      << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_NE(out.find("data_dir resolved data_dir=" + (home_.path() / ".tamsolk" / "orvane").string()),
            std::string::npos);
  EXPECT_NE(out.find("embeddings_dir resolved"), std::string::npos);
  EXPECT_NE(out.find("IndexEngine started (0 repos)"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR is set";
  // The order of the start-up lines.
  EXPECT_LT(out.find("data_dir resolved"), out.find("embeddings_dir resolved"));
  EXPECT_LT(out.find("embeddings_dir resolved"), out.find("IndexEngine started"));
  EXPECT_LT(out.find("IndexEngine started"), out.find("Orvane listening"));

  auto r = http_request(port, "GET", "/no/such/path");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto body = nlohmann::json::parse(r->body);
  EXPECT_TRUE(body.contains("error"));
  EXPECT_TRUE(fs::exists(settings_file()));
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupTest, BindTextTable) {
  struct Case {
    std::string bind;
    bool listens;
    std::string expect;  // stdout needle, or the stderr prefix
  } cases[] = {
      {"localhost", false, "error: invalid bind address 'localhost:"},
      {"::1", false, "error: invalid bind address '::1:"},
      {"127.0.0.1", true, "Orvane listening on http://127.0.0.1:"},
      {"[::1]", true, "Orvane listening on http://[::1]:"},
  };
  for (const auto& c : cases) {
    const int port = free_port();
    Process p(orvaned_path(), {"--bind", c.bind, "--port", std::to_string(port)}, env());
    if (c.listens) {
      EXPECT_TRUE(p.wait_for_stdout(c.expect + std::to_string(port))) << p.err();
    } else {
      EXPECT_EQ(p.wait_exit(), 2);
      EXPECT_EQ(p.err().rfind(c.expect + std::to_string(port) + "': ", 0), 0u) << p.err();
      EXPECT_EQ(p.err().back(), '\n');
      // The engine was built before the address was checked.
      EXPECT_NE(p.out().find("IndexEngine started"), std::string::npos);
    }
  }
}

TEST_F(StartupTest, PortZeroLogsTheParsedAddress) {
  Process p(orvaned_path(), {}, env({{"ORVANE_PORT", "0"}}));
  EXPECT_TRUE(p.wait_for_stdout("Orvane listening on http://127.0.0.1:0\n")) << p.out() << p.err();
}

TEST_F(StartupTest, SecondInstanceOnSamePortFails) {
  const int port = free_port();
  Process first(orvaned_path(), {"--port", std::to_string(port)}, env());
  ASSERT_TRUE(first.wait_for_stdout("Orvane listening"));
  TempDir other_data;
  Process second(orvaned_path(), {"--port", std::to_string(port), "--data-dir", other_data.path().string()},
                 env());
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_EQ(second.err().rfind("error: could not bind to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << second.err();
}

TEST_F(StartupTest, NewerSettingsVersionStopsBeforeDirectories) {
  write_settings(R"({"version": 9})");
  TempDir data;
  const fs::path data_dir = data.path() / "d";
  const fs::path cache_dir = data.path() / "c";
  Process p(orvaned_path(), {"--data-dir", data_dir.string(), "--embeddings-dir", cache_dir.string()}, env());
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(
      p.err(),
      "error: could not load settings: settings.json was written by a newer version of orvane (version 9); "
      "upgrade the binary or restore an older settings.json\n");
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_FALSE(fs::exists(cache_dir));
}

TEST_F(StartupTest, DataDirectoryPrecedenceAndFailures) {
  TempDir t;
  // The option wins over the setting.
  write_settings(settings_with(R"(, "data_dir": ")" + (t.path() / "from-settings").string() + "\""));
  {
    const int port = free_port();
    Process p(orvaned_path(),
              {"--port", std::to_string(port), "--data-dir", (t.path() / "from-flag").string()}, env());
    ASSERT_TRUE(p.wait_for_stdout("Orvane listening")) << p.err();
    EXPECT_NE(p.out().find("data_dir resolved data_dir=" + (t.path() / "from-flag").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(t.path() / "from-flag"));
    EXPECT_FALSE(fs::exists(t.path() / "from-settings"));
  }
  // A path that names a file.
  std::ofstream(t.path() / "a-file") << "x";
  Process p(orvaned_path(), {"--data-dir", (t.path() / "a-file").string()}, env());
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(
      p.err().rfind("error: could not create data directory " + (t.path() / "a-file").string() + ": ", 0), 0u)
      << p.err();
}

TEST_F(StartupTest, EmbeddingsDirectoryFailureOnlyWarns) {
  TempDir t;
  std::ofstream(t.path() / "blocker") << "x";
  const int port = free_port();
  Process p(orvaned_path(), {"--port", std::to_string(port)},
            env({{"ORVANE_EMBEDDINGS_DIR", (t.path() / "blocker" / "cache").string()}}));
  ASSERT_TRUE(p.wait_for_stdout("Orvane listening")) << p.err();
  const std::string out = p.out();
  const auto warn =
      out.find("WARN orvaned: could not pre-create embeddings dir; cache will retry lazily / degrade");
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_LT(warn, out.find("embeddings_dir resolved"));
}

TEST_F(StartupTest, CommandLineExitsBeforeSettings) {
  Process bad(orvaned_path(), {"--port", "70000"}, env());
  EXPECT_EQ(bad.wait_exit(), 2);
  EXPECT_FALSE(fs::exists(home_.path() / ".tamsolk"));
  Process help(orvaned_path(), {"--help"}, env());
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.out().find("Boot precedence"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / ".tamsolk"));
}

TEST_F(StartupTest, LogFilterFromEnvironment) {
  struct Case {
    std::optional<std::string> filter;
    bool info_shown;
  } cases[] = {
      {std::nullopt, true},
      {"this is not a filter", true},
      {"orvaned=warn", false},
  };
  for (const auto& c : cases) {
    const int port = free_port();
    Process p(orvaned_path(), {"--port", std::to_string(port)}, env({{"ORVANE_LOG", c.filter}}));
    if (c.info_shown) {
      EXPECT_TRUE(p.wait_for_stdout("Orvane listening")) << p.out();
    } else {
      // Serving, but the info line is filtered out.
      std::optional<HttpReply> r;
      for (int i = 0; i < 400 && !r; ++i) {
        r = http_request(port, "GET", "/");
        if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(r.has_value()) << p.err();
      EXPECT_EQ(p.out().find("Orvane listening"), std::string::npos) << p.out();
    }
  }
}

// The names of the threads of process `pid`.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// True when process `pid` has a mapping of a file whose name holds `needle`.
bool maps_file(pid_t pid, const std::string& needle) {
  std::ifstream maps(fs::path("/proc") / std::to_string(pid) / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// orvaned's allocator returns what an index run freed from a background thread; jemalloc's own
// variable MALLOC_CONF changes its settings at start, here turning that thread off. A build with
// the system allocator has neither.
TEST_F(StartupTest, AllocatorGivesMemoryBackFromABackgroundThread) {
  const bool jemalloc = std::string(ORVANED_ALLOCATOR) == "jemalloc";
  struct Case {
    const char* name;
    std::optional<std::string> malloc_conf;
    bool background;
  } cases[] = {
      {"built-in settings", std::nullopt, jemalloc},
      {"MALLOC_CONF turns the background thread off", "background_thread:false", false},
      {"MALLOC_CONF changes another setting only", "dirty_decay_ms:5000", jemalloc},
  };
  for (const auto& c : cases) {
    const int port = free_port();
    Process p(orvaned_path(), {"--port", std::to_string(port)}, env({{"MALLOC_CONF", c.malloc_conf}}));
    ASSERT_TRUE(p.wait_for_stdout("Orvane listening")) << c.name << p.out() << p.err();
    ASSERT_TRUE(http_request(port, "GET", "/api/config")) << c.name;
    EXPECT_EQ(maps_file(p.pid(), "libjemalloc"), jemalloc) << c.name;
    const auto names = thread_names(p.pid());
    ASSERT_FALSE(names.empty()) << c.name;
    EXPECT_EQ(std::count(names.begin(), names.end(), "jemalloc_bg_thd"), c.background ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace orvane::testing
