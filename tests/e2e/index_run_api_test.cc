// The HTTP API around real index runs of the real orvaned: the event stream of a run and its
// per-repository filter, the status endpoints with the times runs record, the times a restart
// reads from the index on disk, cancel and rebuild of a running run, and index removal while a
// run is in progress or when the old directory cannot be deleted.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>

#include "platform/runtime.h"
#include "store/db.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "base/repo_key.h"
#include "tests/e2e/run_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::set<std::string> kLifecycle = {"started",   "phase2_start", "phase2_done",
                                          "completed", "failed",       "cancelled"};
const std::set<std::string> kPerFile = {"file_parsed", "file_skipped", "file_embedded", "file_stored",
                                        "file_indexed"};

std::vector<json> lifecycle_of(const std::vector<json>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (kLifecycle.contains(e.value("type", ""))) out.push_back(e);
  }
  return out;
}

// Seconds since the epoch of an RFC 3339 UTC text "YYYY-MM-DDTHH:MM:SS[.f]Z", or -1.
std::int64_t epoch_seconds(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

const std::regex kUtcText(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?Z$)");

class IndexRunApiTest : public RunTest {
 protected:
  std::string key_of(const std::string& repo) const { return repo_key::normalize_repo_path(repo); }
  std::string base(const std::string& repo) const { return "/api/repos/" + repo_id_of(repo); }
  fs::path gen_dir(const std::string& repo, std::uint32_t g) const {
    return store::index_generation_dir(data_dir(), key_of(repo), g);
  }
};

TEST_F(IndexRunApiTest, EventStreamCarriesRealRunsAndFiltersLifecycleByRepository) {
  const std::string app = make_repo("app");
  const std::string other = make_repo("other");
  write_settings(run_settings({app, other}));
  start();
  EventStream s_app(port_, repo_id_of(app));
  EventStream s_other(port_, repo_id_of(other));
  EventStream s_stranger(port_, repo_id_of((repos_.path() / "never-registered").string()));
  ASSERT_TRUE(s_app.ok() && s_other.ok() && s_stranger.ok());

  ASSERT_EQ(api("POST", base(app) + "/index").body, R"({"status":"accepted"})");
  ASSERT_TRUE(s_app.wait_for_type("completed")) << proc_->out();
  const auto ev = s_app.events();
  const auto types = event_types(ev);
  ASSERT_FALSE(types.empty());
  // started first, then only per-file events, then Phase 2, then completed last.
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(ev.front()["repo"], key_of(app));
  EXPECT_EQ(ev.front()["total_files"], kFixtureFiles);
  EXPECT_EQ(ev.front()["is_rebuild"], false);
  EXPECT_EQ(types.back(), "completed");
  const auto p2s = std::ranges::find(types, "phase2_start");
  const auto p2d = std::ranges::find(types, "phase2_done");
  ASSERT_NE(p2s, types.end());
  ASSERT_NE(p2d, types.end());
  EXPECT_LT(p2s, p2d);
  for (auto it = types.begin() + 1; it != p2s; ++it) EXPECT_TRUE(kPerFile.contains(*it)) << *it;
  EXPECT_EQ(p2d + 2, types.end()) << json(types).dump();
  const json& done = ev.back();
  EXPECT_EQ(done["repo"], key_of(app));
  EXPECT_EQ(done["indexed_files"], kFixtureFiles);
  EXPECT_EQ(done["total_files"], kFixtureFiles);
  // One "file_indexed" per file, counting up to the total, each naming a fixture file.
  std::set<std::string> files;
  std::set<std::uint64_t> counts;
  for (const auto& e : ev) {
    if (e["type"] != "file_indexed") continue;
    files.insert(e["file"].get<std::string>());
    counts.insert(e["indexed"].get<std::uint64_t>());
    EXPECT_EQ(e["total"], kFixtureFiles);
    EXPECT_EQ(e["status"], "ok");
  }
  EXPECT_EQ(counts, (std::set<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_TRUE(f.ends_with("app.py") || f.ends_with("util.py") || f.ends_with("calc.rs")) << f;
  }
  for (const auto& e : ev) {
    if (e["type"] == "file_embedded") {
      EXPECT_EQ(e["key_hint"], "****") << "a short key shows nothing of itself";
    }
  }

  // The other streams carry the same per-file events and none of the run's lifecycle.
  for (const EventStream* s : {&s_other, &s_stranger}) {
    ASSERT_TRUE(s->wait_for_type("file_indexed", 3));
    EXPECT_TRUE(lifecycle_of(s->events()).empty()) << json(s->events()).dump();
  }

  // A run of the other repository: its lifecycle reaches its own stream only.
  ASSERT_EQ(api("POST", base(other) + "/index").status, 202);
  ASSERT_TRUE(s_other.wait_for_type("completed"));
  ASSERT_TRUE(s_app.wait_for_type("file_indexed", 6));
  for (const auto& e : lifecycle_of(s_app.events())) EXPECT_EQ(e["repo"], key_of(app));
  for (const auto& e : lifecycle_of(s_other.events())) EXPECT_EQ(e["repo"], key_of(other));
  EXPECT_EQ(event_types(lifecycle_of(s_other.events())).front(), "started");

  // The stream stays open across runs: a rebuild comes as a second run, marked as a rebuild.
  ASSERT_EQ(api("POST", base(app) + "/rebuild").body, R"({"status":"accepted"})");
  ASSERT_TRUE(s_app.wait_for_type("completed", 2)) << proc_->out();
  const auto life = lifecycle_of(s_app.events());
  const auto second = std::ranges::find_if(life.begin() + 1, life.end(),
                                           [](const json& e) { return e["type"] == "started"; });
  ASSERT_NE(second, life.end());
  EXPECT_EQ((*second)["is_rebuild"], true);
  EXPECT_EQ((*second)["total_files"], kFixtureFiles);
  EXPECT_EQ(life.back()["indexed_files"], kFixtureFiles);
  EXPECT_TRUE(lifecycle_of(s_stranger.events()).empty());
}

TEST_F(IndexRunApiTest, StatusEndpointsFollowRealRunsAndTheirTimes) {
  const std::string app = make_repo("app");
  write_settings(run_settings({app}));
  start();
  EventStream stream(port_, repo_id_of(app));
  ASSERT_TRUE(stream.ok());

  // A failed run: state error with the run's error text, no time; the index is marked for a
  // full rebuild.
  voyage_.set_key_status("pa-e2e-key", 400, R"({"detail":"bad request"})");
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  ASSERT_TRUE(stream.wait_for_type("failed")) << proc_->out();
  json st = wait_status(app, [](const json& s) { return s["state"] == "error"; });
  EXPECT_EQ(st["state"], "error");
  ASSERT_TRUE(st["error"].is_string()) << st.dump();
  EXPECT_FALSE(st["error"].get<std::string>().empty());
  EXPECT_EQ(st["error"], lifecycle_of(stream.events()).back()["error"]);
  EXPECT_TRUE(st["last_indexed_at"].is_null());
  voyage_.clear_key_status("pa-e2e-key");

  // The next plain run is a full rebuild. While it waits for its embeddings, both endpoints show
  // it indexing, with the error cleared.
  voyage_.set_delay(milliseconds(1500));
  const std::int64_t before = std::time(nullptr);
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  st = wait_status(app, [](const json& s) { return s["state"] == "indexing"; });
  EXPECT_EQ(st["state"], "indexing") << st.dump();
  EXPECT_TRUE(st["error"].is_null());
  json all = json::parse(api("GET", "/api/index-status").body);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["state"], "indexing");
  voyage_.set_delay(milliseconds(0));
  ASSERT_TRUE(stream.wait_for_type("completed")) << proc_->out();
  const auto life = lifecycle_of(stream.events());
  // The failed run had its own "started"; the last one is this run's.
  ASSERT_EQ(count_type(life, "started"), 2u) << json(life).dump();
  const auto restart =
      std::ranges::find_if(life.rbegin(), life.rend(), [](const json& e) { return e["type"] == "started"; });
  EXPECT_EQ((*restart)["is_rebuild"], true) << "a failed run leaves the next one a full rebuild";

  st = wait_status(app, [](const json& s) { return idle_with(s, kFixtureFiles); });
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(idle_with(st, kFixtureFiles)) << st.dump();
  const std::string when = st["last_indexed_at"];
  EXPECT_TRUE(std::regex_match(when, kUtcText)) << when;
  EXPECT_GE(epoch_seconds(when), before);
  EXPECT_LE(epoch_seconds(when), after);
  EXPECT_EQ(st.dump(), json({{"state", "idle"},
                             {"indexed_files", kFixtureFiles},
                             {"total_files", kFixtureFiles},
                             {"last_indexed_at", when},
                             {"error", nullptr}})
                           .dump());
  const std::string one = api("GET", base(app) + "/status").body;
  EXPECT_EQ(api("GET", "/api/index-status").body,
            "[" + one.substr(0, one.size() - 1) + R"(,"repo":)" + json(key_of(app)).dump() + "}]");
  json stats = json::parse(api("GET", base(app) + "/index-stats").body);
  EXPECT_EQ(stats["status"], "idle");
  EXPECT_EQ(stats["files"], kFixtureFiles);
  EXPECT_EQ(stats["last_indexed_at"], when);
}

// The index on disk holds the time of its last run with a numeric offset (or in any RFC 3339
// form); after a restart the status endpoints show it in UTC with "Z" and the fewest exact digits.
TEST_F(IndexRunApiTest, TimesReadFromTheIndexAtStartUp) {
  struct Case {
    std::string stored;
    json shown;  // null: seeded without a time
  };
  const std::vector<Case> cases = {
      {"2026-03-04T05:06:07+00:00", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.120+00:00", "2026-03-04T05:06:07.120Z"},
      {"2026-03-04T05:06:07.5+00:00", "2026-03-04T05:06:07.500Z"},
      {"2026-03-04T05:06:07.000005+00:00", "2026-03-04T05:06:07.000005Z"},
      {"2026-03-04T05:06:07.123456789+00:00", "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07.100000+00:00", "2026-03-04T05:06:07.100Z"},
      {"2026-03-04T07:36:07+02:30", "2026-03-04T05:06:07Z"},
      {"2026-03-03T23:06:07.25-06:00", "2026-03-04T05:06:07.250Z"},
      {"2026-03-04 05:06:07z", "2026-03-04T05:06:07Z"},
      {"yesterday", nullptr},
      {"2026-03-04", nullptr},
      {"2026-03-04T05:06:07", nullptr},
  };
  // Repository 0 has a time but no files: seeding leaves it alone. Seeding runs in settings order,
  // so once the last repository shows its count, the first has been visited.
  std::vector<std::string> repos;
  for (std::size_t i = 0; i <= cases.size(); ++i) {
    repos.push_back((repos_.path() / ("r" + std::to_string(i))).string());
    fs::create_directories(repos.back());
  }
  write_settings(run_settings(repos));
  {
    platform::Runtime rt(2, 2);
    for (std::size_t i = 0; i < repos.size(); ++i) {
      const std::string key = key_of(repos[i]);
      store::DbHandle db;
      rt.block_on([](fs::path d, std::string k, store::DbHandle* out) -> platform::Task<void> {
        auto t = store::open_db(d, k, 0);
        auto r = co_await std::move(t);
        if (r) *out = std::move(*r);
      }(data_dir(), key, &db));
      ASSERT_TRUE(db) << key;
      const std::string stored = i == 0 ? "2026-01-01T00:00:00+00:00" : cases[i - 1].stored;
      ASSERT_TRUE(store::blocking::set_index_meta(*db, store::META_LAST_INDEXED_AT, stored));
      for (std::size_t f = 0; f < (i == 0 ? 0 : i); ++f) {
        ASSERT_TRUE(
            store::blocking::upsert_file_meta(*db, {key + "/f" + std::to_string(f) + ".py", 1, 2, key, 1, 0}));
      }
    }
  }
  start();
  const json last =
      wait_status(repos.back(), [&](const json& s) { return s["indexed_files"] == cases.size(); });
  ASSERT_EQ(last["indexed_files"], cases.size()) << proc_->out();
  EXPECT_EQ(api("GET", base(repos[0]) + "/status").body,
            R"({"state":"idle","indexed_files":0,"total_files":0,"last_indexed_at":null,"error":null})");
  for (std::size_t i = 1; i < repos.size(); ++i) {
    SCOPED_TRACE(cases[i - 1].stored);
    const json st = status_of(repos[i]);
    EXPECT_EQ(st["indexed_files"], i);
    EXPECT_EQ(st["total_files"], 0);
    EXPECT_EQ(st["state"], "idle");
    EXPECT_EQ(st["last_indexed_at"], cases[i - 1].shown);
  }
}

TEST_F(IndexRunApiTest, CancelAndRebuildOfARunningRun) {
  const std::string app = make_repo("app");
  write_settings(run_settings({app}));
  start();
  EventStream stream(port_, repo_id_of(app));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(api("POST", base(app) + "/cancel-index").body, R"({"cancelled":false})") << "nothing runs";

  voyage_.set_delay(milliseconds(1500));
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  ASSERT_TRUE(stream.wait_for_type("started"));
  ASSERT_EQ(wait_status(app, [](const json& s) { return s["state"] == "indexing"; })["state"], "indexing");
  // A client that connects during the run never sees its start.
  EventStream late(port_, repo_id_of(app));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(api("POST", base(app) + "/cancel-index").body, R"({"cancelled":true})");
  EXPECT_EQ(api("POST", base(app) + "/cancel-index").body, R"({"cancelled":false})") << "only once";
  ASSERT_TRUE(stream.wait_for_type("cancelled")) << proc_->out();
  ASSERT_TRUE(late.wait_for_type("cancelled"));
  EXPECT_EQ(count_type(late.events(), "started"), 0u);
  EXPECT_EQ(count_type(stream.events(), "completed"), 0u);
  EXPECT_EQ(lifecycle_of(stream.events()).back()["repo"], key_of(app));
  json st = wait_status(app, [](const json& s) { return s["state"] != "indexing"; });
  EXPECT_EQ(st["state"], "idle") << st.dump();
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_TRUE(st["last_indexed_at"].is_null()) << "a cancelled run records no time";

  // A rebuild asked for while a run is going waits for it and runs next, as a rebuild.
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  ASSERT_TRUE(stream.wait_for_type("started", 2));
  EXPECT_EQ(api("POST", base(app) + "/rebuild").body, R"({"status":"accepted"})");
  voyage_.set_delay(milliseconds(100));
  ASSERT_TRUE(stream.wait_for_type("completed", 2)) << proc_->out();
  const auto life = lifecycle_of(stream.events());
  std::vector<std::string> starts_and_ends;
  for (const auto& e : life) {
    const std::string t = e["type"];
    if (t == "started") starts_and_ends.push_back(e["is_rebuild"] == true ? "started rebuild" : "started");
    if (t == "completed" || t == "cancelled") starts_and_ends.push_back(t);
  }
  EXPECT_EQ(starts_and_ends, (std::vector<std::string>{"started", "cancelled", "started", "completed",
                                                       "started rebuild", "completed"}));
  st = wait_status(app, [](const json& s) { return idle_with(s, kFixtureFiles); });
  EXPECT_TRUE(idle_with(st, kFixtureFiles)) << st.dump();
  EXPECT_EQ(api("POST", base(app) + "/cancel-index").body, R"({"cancelled":false})");
}

// A removal while the repository is being indexed stops the run and waits for it to end before
// it lets go of the database and deletes the directory.
TEST_F(IndexRunApiTest, RemovalDuringARunWaitsForTheRun) {
  const std::string app = make_repo("app");
  write_settings(run_settings({app}));
  start();
  EventStream stream(port_, repo_id_of(app));
  ASSERT_TRUE(stream.ok());
  voyage_.set_delay(milliseconds(2000));
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  ASSERT_TRUE(stream.wait_for_type("started"));
  ASSERT_TRUE(fs::exists(gen_dir(app, 0)));
  const auto removed = api("DELETE", base(app) + "/index");
  // The run had ended (and said so in the log) before the reply was written.
  const std::string out_at_reply = proc_->out();
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"status":"ok"})");
  EXPECT_NE(out_at_reply.find("indexing cancelled by user"), std::string::npos) << out_at_reply;
  ASSERT_TRUE(stream.wait_for_type("cancelled"));
  EXPECT_EQ(count_type(stream.events(), "completed"), 0u);
  EXPECT_FALSE(fs::exists(gen_dir(app, 0)));
  EXPECT_FALSE(fs::exists(gen_dir(app, 1))) << "the stopped run did not go on in the new generation";
  EXPECT_EQ(read_settings()["repo_generations"][key_of(app)], 1);
  EXPECT_EQ(api("GET", base(app) + "/status").body,
            R"({"state":"idle","indexed_files":0,"total_files":0,"last_indexed_at":null,"error":null})");

  // The next run indexes from scratch in the new generation.
  voyage_.set_delay(milliseconds(0));
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  const json st = wait_status(app, [](const json& s) { return idle_with(s, kFixtureFiles); });
  EXPECT_TRUE(idle_with(st, kFixtureFiles)) << st.dump();
  EXPECT_TRUE(fs::exists(gen_dir(app, 1)));
  EXPECT_FALSE(fs::exists(gen_dir(app, 0)));
}

// The directory of a real index that cannot be deleted: every retry fails, one warning, "pending",
// and the directory is reclaimed at the next start. What blocks the deletion is a read-only
// directory for an ordinary user, a mount point for root (whom permissions do not stop).
TEST_F(IndexRunApiTest, UndeletableIndexDirectoryIsPendingWithOneWarning) {
  const std::string app = make_repo("app");
  write_settings(run_settings({app}));
  start({}, {{"ORVANE_TEST_REMOVE_RETRY_MS", "1"}});
  ASSERT_EQ(api("POST", base(app) + "/index").status, 202);
  ASSERT_TRUE(
      idle_with(wait_status(app, [](const json& s) { return idle_with(s, kFixtureFiles); }), kFixtureFiles));
  const fs::path old_dir = gen_dir(app, 0);
  const fs::path blocker = old_dir / "held";
  fs::create_directories(blocker);
  TempDir pin;
  bool mounted = false;
  if (::geteuid() == 0) {
    if (::mount(pin.path().c_str(), blocker.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "running as root, where permissions do not stop a deletion, and bind mounts are "
                      "not available here";
    }
    mounted = true;
  } else {
    std::ofstream(blocker / "file") << "x";
    fs::permissions(blocker, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto r = api("DELETE", base(app) + "/index");
  if (mounted) {
    ::umount2(blocker.c_str(), MNT_DETACH);
  } else {
    fs::permissions(blocker, fs::perms::owner_all);
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"status":"pending","message":"old index directory not fully removed yet; it will be reclaimed on next restart"})");
  const std::string out = proc_->out();
  const std::string warning = "index directory still present after removal retries";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "one warning";
  EXPECT_EQ(read_settings()["repo_generations"][key_of(app)], 1);
  ASSERT_TRUE(fs::exists(old_dir));
  proc_.reset();
  start();
  EXPECT_FALSE(fs::exists(old_dir)) << "swept at start-up";
}

}  // namespace
}  // namespace orvane::testing
