// The real orvaned over HTTP: index control, status, the event stream, index removal and the
// start-up sweep of what removals leave behind.
#include <sys/mount.h>

#include <thread>

#include "store/index_dirs.h"
#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class IndexApiTest : public ApiTest {
 protected:
  void SetUp() override {
    repo_ = (repos_.path() / "app").string();
    fs::create_directories(repo_);
    other_ = (repos_.path() / "other").string();
    fs::create_directories(other_);
    json s = base_settings();
    s["repos"] = {repo_};
    write_settings(s);
  }
  fs::path gen_dir(const std::string& key, std::uint32_t g) const {
    return store::index_generation_dir(data_dir(), key, g);
  }
  TempDir repos_;
  std::string repo_;
  std::string other_;
};

TEST_F(IndexApiTest, ControlEndpointsActOnlyOnConfiguredRepositories) {
  start();
  const std::string id = repo_id_of(repo_), trailing = repo_id_of(repo_ + "/"), unknown = repo_id_of(other_);
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/repos/" + id + "/index", 202, R"({"status":"accepted"})"},
      {"POST", "/api/repos/" + trailing + "/index", 202, R"({"status":"accepted"})"},
      {"POST", "/api/repos/" + id + "/rebuild", 202, R"({"status":"accepted"})"},
      {"POST", "/api/repos/" + id + "/cancel-index", 200, R"({"cancelled":false})"},
      {"POST", "/api/repos/" + unknown + "/index", 404, R"({"error":"repo not found"})"},
      {"POST", "/api/repos/" + unknown + "/rebuild", 404, R"({"error":"repo not found"})"},
      {"POST", "/api/repos/" + unknown + "/cancel-index", 404, R"({"error":"repo not found"})"},
      {"POST", "/api/repos/" + id + "=/index", 400, R"({"error":"invalid repo_id encoding"})"},
      {"POST", "/api/repos/a%2Fb/cancel-index", 400, R"({"error":"invalid repo_id encoding"})"},
      {"POST", "/api/repos/_w/rebuild", 400, R"({"error":"invalid repo_id encoding"})"},
      {"POST", "/api/index-all", 202, R"({"status":"accepted"})"},
      {"GET", "/api/index-all", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/repos/" + id + "/index", 405, R"({"error":"method not allowed"})"},
  };
  for (const auto& c : cases) {
    auto r = api(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(IndexApiTest, StatusEndpoints) {
  start();
  const std::string idle =
      R"({"state":"idle","indexed_files":0,"total_files":0,"last_indexed_at":null,"error":null})";
  auto one = api("GET", "/api/repos/" + repo_id_of(repo_ + "//") + "/status");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, idle);
  auto missing = api("GET", "/api/repos/" + repo_id_of(other_) + "/status");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"repo not found"})");
  EXPECT_EQ(api("GET", "/api/repos/Q/status").status, 400);
  auto all = api("GET", "/api/index-status");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "[" + idle.substr(0, idle.size() - 1) + R"(,"repo":")" + repo_ + R"("}])");

  // A repository added through the settings is registered: it appears idle, or, once the worker
  // has taken its trigger, failed for want of embedding keys (this service has none).
  json cfg = json::parse(api("GET", "/api/config").body);
  cfg["repos"].push_back(other_);
  cfg["repos"].push_back((repos_.path() / "not-there").string());
  ASSERT_EQ(api("PUT", "/api/config", cfg.dump()).status, 200);
  const std::string added = api("GET", "/api/repos/" + repo_id_of(other_) + "/status").body;
  const std::string no_keys =
      std::string(R"({"state":"error","indexed_files":0,"total_files":0,"last_indexed_at":null,"error":")") +
      "no embedding API keys configured \u2014 cannot index without embeddings" + R"("})";
  EXPECT_TRUE(added == idle || added == no_keys) << added;
  // One whose folder does not exist yet is registered too (its watcher waits for the folder), and
  // stays idle: no run is queued for it.
  auto not_there = api("GET", "/api/repos/" + repo_id_of((repos_.path() / "not-there").string()) + "/status");
  EXPECT_EQ(not_there.status, 200);
  EXPECT_EQ(not_there.body, idle);
}

TEST_F(IndexApiTest, EventStreamKeepAliveAndRefusals) {
  start({}, {{"ORVANE_TEST_SSE_KEEPALIVE_MS", "150"}});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Any well-formed id gets a stream, registered or not.
  for (const std::string& who : {repo_, other_}) {
    auto r = raw_http(
        port_, "GET /api/repos/" + repo_id_of(who) + "/index-events HTTP/1.1\r\n" + host + "\r\n", 700);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->headers.find("Content-Type: text/event-stream"), std::string::npos) << r->headers;
    EXPECT_NE(r->headers.find("Cache-Control: no-cache"), std::string::npos);
    // Nothing at connect time, then one comment per interval; no event without a run.
    EXPECT_FALSE(r->body.starts_with(": keepalive")) << r->body;
    EXPECT_NE(r->body.find(": keepalive\n\n"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("data:"), std::string::npos);
  }
  // An HTTP/1.0 client gets the same stream without chunked framing.
  auto r10 = raw_http(
      port_, "GET /api/repos/" + repo_id_of(repo_) + "/index-events HTTP/1.0\r\n" + host + "\r\n", 400);
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->headers.find("chunked"), std::string::npos);
  EXPECT_TRUE(r10->body.starts_with(": keepalive\n\n")) << r10->body;
  auto bad = api("GET", "/api/repos/QzovV29yay9BcHA=/index-events");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid repo_id encoding"})");
}

TEST_F(IndexApiTest, RemovalMovesGenerationsAndDeletesOldDirectories) {
  start();
  const std::string id = repo_id_of(repo_);
  fs::create_directories(gen_dir(repo_, 0) / "data");
  auto first = api("DELETE", "/api/repos/" + id + "/index");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"status":"ok"})");
  EXPECT_FALSE(fs::exists(gen_dir(repo_, 0)));
  EXPECT_EQ(read_settings()["repo_generations"], json({{repo_, 1}}));
  EXPECT_EQ(read_settings()["repos"], json({repo_}));

  fs::create_directories(gen_dir(repo_, 1) / "data");
  fs::create_directories(gen_dir(repo_, 2));  // the new generation's directory is left alone
  auto second = api("DELETE", "/api/repos/" + id + "/index?remove_repo=TRUE");
  EXPECT_EQ(second.body, R"({"status":"ok"})");
  EXPECT_FALSE(fs::exists(gen_dir(repo_, 1)));
  EXPECT_TRUE(fs::exists(gen_dir(repo_, 2)));
  EXPECT_EQ(read_settings()["repo_generations"], json({{repo_, 2}}));
  EXPECT_EQ(read_settings()["repos"], json({repo_})) << "only \"1\" or \"true\" remove the repository";

  // A PUT does not undo the generation: it takes it from the live settings.
  json cfg = json::parse(api("GET", "/api/config").body);
  cfg["repo_generations"] = json::object();
  ASSERT_EQ(api("PUT", "/api/config", cfg.dump()).status, 200);
  EXPECT_EQ(read_settings()["repo_generations"], json({{repo_, 2}}));

  // An unconfigured repository: nothing to clear, the generation still moves on.
  auto stranger = api("DELETE", "/api/repos/" + repo_id_of(other_) + "/index?remove_repo=true");
  EXPECT_EQ(stranger.body, R"({"status":"ok"})");
  EXPECT_EQ(read_settings()["repo_generations"][other_], 1);
  auto removed = api("DELETE", "/api/repos/" + id + "/index?remove_repo=1");
  EXPECT_EQ(removed.body, R"({"status":"ok"})");
  EXPECT_EQ(read_settings()["repos"], json::array());
  EXPECT_EQ(read_settings()["repo_generations"][repo_], 3);
  EXPECT_EQ(api("GET", "/api/repos/" + id + "/status").status, 200) << "the status entry stays";
  EXPECT_EQ(api("DELETE", "/api/repos/Q/index").status, 400);
}

TEST_F(IndexApiTest, GenerationSaturates) {
  json s = base_settings();
  s["repos"] = {repo_};
  s["repo_generations"] = {{repo_, 4294967295u}};
  write_settings(s);
  start();
  auto r = api("DELETE", "/api/repos/" + repo_id_of(repo_) + "/index");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_settings()["repo_generations"][repo_], 4294967295u);
}

// A directory that cannot be deleted (a mount point inside it): every attempt fails, one warning,
// "pending"; the directory is reclaimed at the next start, also for a repository removed from
// the list, whose key only `repo_generations` still holds.
TEST_F(IndexApiTest, UndeletableDirectoryIsPendingAndSweptAtRestart) {
  const fs::path old_dir = gen_dir(repo_, 0);
  fs::create_directories(old_dir / "pinned");
  TempDir pin;
  if (::mount(pin.path().c_str(), (old_dir / "pinned").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not available here";
  }
  start({}, {{"ORVANE_TEST_REMOVE_RETRY_MS", "1"}});
  auto r = api("DELETE", "/api/repos/" + repo_id_of(repo_) + "/index?remove_repo=true");
  ::umount2((old_dir / "pinned").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"status":"pending","message":"old index directory not fully removed yet; it will be reclaimed on next restart"})");
  const std::string out = proc_->out();
  const std::string warning = "index directory still present after removal retries";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "one warning";
  EXPECT_EQ(read_settings()["repos"], json::array());
  ASSERT_TRUE(fs::exists(old_dir));
  proc_.reset();
  start();
  EXPECT_FALSE(fs::exists(old_dir)) << "swept at start-up";
}

TEST_F(IndexApiTest, NonLoopbackBindWarnsOnce) {
  start({"--bind", "0.0.0.0"});
  const std::string out = proc_->out();
  const std::string warning = "the HTTP API has no authentication";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning));
  // With that bind text, its own name is an allowed host.
  auto r = raw_http(port_, "GET /api/index-status HTTP/1.1\r\nHost: 0.0.0.0:" + std::to_string(port_) +
                               "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  proc_.reset();
  start();
  EXPECT_EQ(proc_->out().find(warning), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
