// The whole life of one repository through the real orvaned and its watcher, checked against an
// oracle: after every step, once the service has settled, what the index shows (the file list, the
// chunk and symbol counts, the call graph and the hits of a fixed query) must equal what a second
// orvaned, with its own HOME and data directory and the same fake embedding service, shows after
// indexing the same tree from nothing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "tests/e2e/run_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bounds for a loaded two-core machine; the watcher holds changes back for 3 s and looks
// every 750 ms.
constexpr auto kDebounceWindow = milliseconds(5000);  // after the last change on disk
constexpr auto kRunDeadline = seconds(20);            // for a successful run after a step
constexpr auto kSettleDeadline = seconds(90);         // for the service to be idle and quiet
constexpr auto kQuietAfterJob = milliseconds(1000);   // no job event for this long

const char* const kQuery = "add two numbers and render the view label";

// A second service with its own HOME and data directory: the same fixture as the test's own
// service, used as a plain object.
class FreshInstance : public ApiTest {
 public:
  void TestBody() override {}
  using ApiTest::api;
  using ApiTest::start;
  using ApiTest::wait_status;
  using ApiTest::write_settings;
  Process& process() { return *proc_; }
};

// What the index shows, normalised: paths relative to the root, arrays sorted, no ids or times.
struct View {
  std::vector<std::pair<std::string, json>> parts;  // (name, value), in a fixed order
};

std::string relative_text(std::string text, const std::string& root) {
  const std::string prefix = root + "/";
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
  return text;
}

json sorted_array(std::vector<json> items) {
  std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return json(items);
}

using ApiCall = std::function<CurlReply(const std::string&, const std::string&, const std::string&)>;

json get_json(const ApiCall& api, const std::string& target) {
  const CurlReply r = api("GET", target, "");
  if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
  return json::parse(r.body, nullptr, false);
}

View read_view(const ApiCall& api, const std::string& root) {
  const std::string base = "/api/repos/" + repo_id_of(root);
  View v;
  // Everything is compared with the root written as it is.
  auto rel = [&](const json& j) { return json::parse(relative_text(j.dump(), root)); };

  const json files = get_json(api, base + "/files");
  if (files.contains("files")) {
    std::vector<json> rows;
    for (const auto& f : files["files"]) rows.push_back(rel(f));
    v.parts.emplace_back("file list", sorted_array(rows));
    v.parts.emplace_back("file list truncated", files["truncated"]);
  } else {
    v.parts.emplace_back("file list", files);
  }

  const json stats = get_json(api, base + "/index-stats");
  json counts;
  for (const char* k : {"files", "chunks", "symbols", "embedding_dim"}) counts[k] = stats.value(k, json());
  v.parts.emplace_back("counts", counts);

  const json graph = get_json(api, base + "/graph");
  if (graph.contains("nodes")) {
    std::vector<json> nodes, edges;
    for (const auto& n : graph["nodes"]) nodes.push_back(rel(n));
    for (const auto& e : graph["edges"]) edges.push_back(rel(e));
    v.parts.emplace_back("graph nodes", sorted_array(nodes));
    v.parts.emplace_back("graph edges", sorted_array(edges));
    v.parts.emplace_back("graph truncated", graph["truncated"]);
  } else {
    v.parts.emplace_back("graph nodes", graph);
  }

  const json body = {{"query", kQuery}, {"repo", root}, {"rerank", false}, {"top_k", 500}};
  const CurlReply q = api("POST", "/api/query", body.dump());
  const json answer = json::parse(q.body, nullptr, false);
  if (q.status == 200 && answer.contains("results")) {
    std::vector<json> hits;
    for (const auto& h : answer["results"]) hits.push_back(rel(h));
    v.parts.emplace_back("query hits", sorted_array(hits));
  } else {
    v.parts.emplace_back("query hits", json{{"http_status", q.status}, {"body", q.body}});
  }
  return v;
}

// The members of `a` that `b` lacks (arrays as multisets), one dump per line.
std::string only_in(const json& a, const json& b) {
  std::multiset<std::string> rest;
  for (const auto& x : b) rest.insert(x.dump());
  std::string out;
  for (const auto& x : a) {
    const auto it = rest.find(x.dump());
    if (it != rest.end()) {
      rest.erase(it);
    } else {
      out += "      " + x.dump() + "\n";
    }
  }
  return out;
}

// The names of the parts that differ, and a readable account of each difference.
std::pair<std::vector<std::string>, std::string> differences(const View& live, const View& fresh) {
  std::vector<std::string> names;
  std::string text;
  for (std::size_t i = 0; i < live.parts.size() && i < fresh.parts.size(); ++i) {
    const auto& [name, l] = live.parts[i];
    const json& f = fresh.parts[i].second;
    if (l == f) continue;
    names.push_back(name);
    text += "  view '" + name + "' differs\n";
    if (l.is_array() && f.is_array()) {
      text += "    only in the live index:\n" + only_in(l, f);
      text += "    only in the fresh rebuild:\n" + only_in(f, l);
    } else {
      text += "    live:  " + l.dump() + "\n    fresh: " + f.dump() + "\n";
    }
  }
  return {names, text};
}

class IndexLifeTest : public RunTest {
 protected:
  void TearDown() override {
    events_.reset();
    RunTest::TearDown();
  }

  fs::path path(const std::string& rel) const { return root_ / rel; }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << text;
  }
  void append(const std::string& rel, const std::string& text) {
    std::ofstream(path(rel), std::ios::binary | std::ios::app) << text;
  }

  // The repository as first cloned (`later` false) or as cloned again at a later commit.
  void write_tree(bool later) {
    fs::create_directories(path(".git"));
    put(".git/HEAD", "ref: refs/heads/main\n");
    put(".gitignore", "*.log\n");
    put("run.log", "not indexed\n");
    put("src/util.py", "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n" +
                           std::string(later ? "\n\ndef neg(a):\n    return sub(0, a)\n" : ""));
    put("src/app.py",
        "from util import add\nfrom models import describe\n\n\ndef greet(name):\n    return 'hello ' + "
        "name\n\n\n"
        "def main():\n    print(greet('world'), add(1, 2), describe(3))\n");
    put("src/models.py", "from util import add\n\n\ndef describe(n):\n    return 'n=' + str(add(n, 1))\n");
    put("src/a.py", "from util import add\n\n\ndef helper_a(x):\n    return add(x, 10)\n");
    put("gen/table.py",
        "from util import add\n\n\ndef gen_table():\n    return [add(i, i) for i in range(4)]\n");
    put("lib/calc.rs", "pub fn mul(a: i64, b: i64) -> i64 {\n    a * b\n}\n");
    put("lib/geometry.rs",
        "use crate::calc::mul;\n\npub fn area(w: i64, h: i64) -> i64 {\n    mul(w, h)\n}\n");
    put("lib/shapes.rs", "use crate::geometry::area;\n\npub fn square(s: i64) -> i64 {\n    area(s, s)\n}\n");
    put("web/format.ts", "export function formatLabel(s: string): string {\n  return `[${s}]`;\n}\n");
    put("web/view.ts",
        "import { formatLabel } from './format';\n\nexport function renderView(name: string): string {\n"
        "  return formatLabel(name);\n}\n");
    put("web/draft.ts",
        "import { formatLabel } from './format';\n\nexport function renderView(name: string): string {\n"
        "  return formatLabel(formatLabel(name));\n}\n\nexport function renderDraft(): string {\n"
        "  return renderView('draft');\n}\n");
    put("web/index.ts",
        "import { renderView } from './view';\n\nexport function boot(): void {\n"
        "  console.log(renderView('home'));\n}\n");
    put("cmd/main.go", "package main\n\nfunc main() {\n\tRun(2)\n}\n");
    put("cmd/run.go", "package main\n\nfunc Run(n int) int {\n\treturn helper(n) + 1\n}\n");
    put("cmd/helper.go", "package main\n\nfunc helper(n int) int {\n\treturn n * 2\n}\n");
    put("java/App.java",
        "public class App {\n    public static void main(String[] args) {\n        "
        "System.out.println(Util.twice(4));\n"
        "    }\n}\n");
    put("java/Util.java",
        "public class Util {\n    public static int twice(int x) {\n        return x * 2;\n    }\n}\n");
    put("docs/NOTES.md", "# Notes\n\nHow to add two numbers.\n");
    put("README.md", "# Demo\n\nA small repository of a few languages.\n");
    put("scripts/build.sh", "#!/bin/sh\necho build\n");
    put("widget.vue2", "<template><div>{{ label }}</div></template>\n");
    if (!later) put("src/legacy.py", "from util import sub\n\n\ndef legacy(x):\n    return sub(x, 1)\n");
  }

  void start_live() {
    events_.reset();
    start();
    ASSERT_TRUE(proc_->wait_for_stdout("filesystem watcher started", seconds(30))) << proc_->out();
    events_ = std::make_unique<EventStream>(port_, repo_id_of(root_.string()));
    ASSERT_TRUE(events_->ok());
  }

  void request_index() {
    const auto r = api("POST", "/api/repos/" + repo_id_of(root_.string()) + "/index");
    ASSERT_EQ(r.status, 202) << r.body;
  }

  // Once a file past the first `stored_before` is stored, kills the service inside its `run`
  // (while the embedder holds back the rest), then starts it again with the embedder answering and
  // asks for a run.
  void kill_after_a_stored_file(std::size_t stored_before, const std::string& run) {
    const bool stored = events_->wait_until(
        [&](const std::vector<json>& ev) { return count_type(ev, "file_stored") > stored_before; }, seconds(30));
    EXPECT_TRUE(stored) << "no file of the " << run << " was stored before the kill";
    EXPECT_EQ(status_of(root_.string())["state"], "indexing") << "the kill must fall inside the " << run;
    proc_.reset();
    voyage_.set_delay(milliseconds(0));
    start_live();
    request_index();
  }

  // Changes one list of the settings through the settings endpoint, as the settings page does.
  void put_setting(const std::string& key, const json& value) {
    json cfg = json::parse(api("GET", "/api/config").body);
    cfg[key] = value;
    const auto r = api("PUT", "/api/config", cfg.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The fresh rebuild: a second service with its own HOME, the live service's indexing settings,
  // the same fake embedding service, one index run of the tree as it is now.
  View fresh_rebuild() {
    const json live_cfg = json::parse(api("GET", "/api/config").body, nullptr, false);
    json s = run_settings({root_.string()});
    for (const char* k : {"custom_extensions", "index_ignore_filenames"})
      s[k] = live_cfg.value(k, json::array());
    FreshInstance fresh;
    fresh.write_settings(s);
    fresh.start();
    const std::string root = root_.string();
    ApiCall call = [&](const std::string& m, const std::string& t, const std::string& b) {
      return fresh.api(m, t, b);
    };
    const auto r = call("POST", "/api/repos/" + repo_id_of(root) + "/index", "");
    EXPECT_EQ(r.status, 202) << r.body;
    const json st = fresh.wait_status(
        root, [](const json& s) { return s["state"] != "indexing" && s["last_indexed_at"].is_string(); },
        seconds(90));
    EXPECT_EQ(st["state"], "idle") << "the fresh rebuild did not finish: " << st.dump()
                                   << fresh.process().out();
    return read_view(call, root);
  }

  View live_view() {
    return read_view(
        [&](const std::string& m, const std::string& t, const std::string& b) { return api(m, t, b); },
        root_.string());
  }

  std::string last_indexed_at() {
    const json st = status_of(root_.string());
    return st.is_object() && st["last_indexed_at"].is_string() ? st["last_indexed_at"].get<std::string>()
                                                               : "";
  }

  // A job's start or end: a run's "started", or the "completed", "failed" or "cancelled" of its job.
  static bool is_job_event(const json& e) {
    const std::string t = e.is_object() ? e.value("type", "") : "";
    return t == "started" || t == "completed" || t == "failed" || t == "cancelled";
  }

  // Waits until a successful run has followed the step (its time differs from `before`), the
  // watcher has had time to deliver every change made up to `changed`, no run is going and no job
  // has ended for a moment. Returns what went wrong, or "" once settled.
  std::string settle(const std::string& before, EventStream::Clock::time_point changed,
                     std::chrono::milliseconds run_within = kRunDeadline) {
    const auto run_deadline = Clock::now() + run_within;
    auto ran = [&] {
      const std::string now = last_indexed_at();
      return !now.empty() && now != before;
    };
    while (!ran() && Clock::now() < run_deadline) std::this_thread::sleep_for(milliseconds(50));
    std::string problem;
    if (!ran()) problem = "no successful index run followed the step; ";
    const auto deadline = Clock::now() + kSettleDeadline;
    for (;;) {
      const json st = status_of(root_.string());
      Clock::time_point last_job{};
      for (const auto& m : events_->messages()) {
        if (is_job_event(m.event)) last_job = std::max(last_job, m.at);
      }
      const auto now = Clock::now();
      if (st.is_object() && st["state"] != "indexing" && now >= changed + kDebounceWindow &&
          now >= last_job + kQuietAfterJob) {
        if (st["state"] == "error") problem += "the last run failed: " + st["error"].dump() + "; ";
        return problem;
      }
      if (now > deadline) return problem + "the service did not settle; last status " + st.dump() + "; ";
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  struct Step {
    std::string name;
    std::function<void()> act;  // changes the tree, the settings or the service
    // How long a run may take to follow: the watcher's own delay, or a polling tick of 30 s where
    // the watcher may have had to fall back to polling.
    std::chrono::milliseconds run_within = kRunDeadline;
  };

  // Runs the steps in order; after each, compares the settled live index with a fresh rebuild and
  // prints one line per step. After a step that leaves a difference, a forced rebuild through the
  // API repairs the index, so that each later step is judged on its own. A step after which the
  // service does not settle ends the life.
  void live_through(const std::vector<Step>& steps) {
    std::vector<std::string> summary;
    for (const auto& step : steps) {
      const std::string before = last_indexed_at();
      step.act();
      if (::testing::Test::HasFatalFailure()) return;
      const auto changed = Clock::now();
      const View fresh = fresh_rebuild();
      const std::string problem = settle(before, changed, step.run_within);
      const auto [names, text] = differences(live_view(), fresh);
      std::string line = "[ " + step.name + " ] ";
      if (names.empty() && problem.empty()) {
        line += "index equals the fresh rebuild";
      } else {
        line += problem;
        if (!names.empty()) {
          line += "differs in:";
          for (const auto& n : names) line += " '" + n + "'";
        }
        ADD_FAILURE() << "after step '" << step.name << "': " << problem << "\n" << text;
        if (problem.find("did not settle") != std::string::npos) {
          summary.push_back(line);
          break;
        }
        const std::string stale = last_indexed_at();
        const auto r = api("POST", "/api/repos/" + repo_id_of(root_.string()) + "/rebuild");
        EXPECT_EQ(r.status, 202) << r.body;
        const std::string repaired = settle(stale, Clock::now() - kDebounceWindow);
        const auto [still, still_text] = differences(live_view(), fresh);
        if (!repaired.empty() || !still.empty()) {
          ADD_FAILURE() << "after step '" << step.name << "', a forced rebuild: " << repaired << "\n"
                        << still_text;
          line += "; a forced rebuild does not repair it";
        }
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      summary.push_back(line);
    }
    std::printf("life summary:\n");
    for (const auto& l : summary) std::printf("  %s\n", l.c_str());
  }

  fs::path root_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(IndexLifeTest, EveryStepOfARepositorysLifeLeavesTheIndexAFreshRebuildWouldBuild) {
  root_ = repos_.path() / "life";
  write_tree(false);
  write_settings(run_settings({root_.string()}));
  start_live();

  const std::vector<Step> steps = {
      {"first index", [&] { request_index(); }},
      {"edit",
       [&] {
         append("src/util.py", "\n\ndef mul_add(a, b, c):\n    return add(a * b, c)\n");
         append("web/format.ts",
                "\nexport function formatTitle(s: string): string {\n  return formatLabel(s);\n}\n");
       }},
      {"add",
       [&] {
         put("src/extra.py", "from util import add, sub\n\n\ndef extra(x):\n    return sub(add(x, 2), 1)\n");
         put("lib/extra.rs",
             "use crate::calc::mul;\n\npub fn cube(x: i64) -> i64 {\n    mul(mul(x, x), x)\n}\n");
       }},
      {"delete", [&] { fs::remove(path("cmd/run.go")); }},
      {"file rename", [&] { fs::rename(path("src/a.py"), path("src/renamed.py")); }},
      {"directory rename", [&] { fs::rename(path("lib"), path("core")); }},
      {"rename onto an existing file", [&] { fs::rename(path("web/draft.ts"), path("web/view.ts")); }},
      {"ignore-file rule added", [&] { put(".gitignore", "*.log\ngen/\n"); }},
      {"ignore-file rule removed", [&] { put(".gitignore", "*.log\n"); }},
      // --- Files the change filter rejects and the walk keeps. The filter reads only the root's
      // .gitignore and .ignore, and reads them whether or not the root is a git working tree.
      {"a file only a nested .gitignore re-includes, then a walking run",
       [&] {
         put(".gitignore", "*.log\n*.txt\n");
         put("sub/.gitignore", "!*.txt\n");
         put("sub/x.txt", "add two numbers\n");
         request_index();
       }},
      {"an edit of that file, then a walking run",
       [&] {
         append("sub/x.txt", "and render the view label\n");
         request_index();
       }},
      {"the root leaves git: files its .gitignore names, then a walking run",
       [&] {
         fs::remove_all(path(".git"));
         put(".gitignore", "*.log\n*.gen.ts\ngen/\n");
         put("web/a.gen.ts",
             "import { formatLabel } from './format';\n\nexport const genA = formatLabel('a');\n");
         put("gen/x.py", "from util import add\n\n\ndef gen_x():\n    return add(1, 2)\n");
         request_index();
       }},
      {"an edit of them, then a walking run",
       [&] {
         append("web/a.gen.ts", "export const genB = formatLabel('b');\n");
         append("gen/x.py", "\n\ndef gen_y():\n    return gen_x()\n");
         request_index();
       }},
      {"the root is a git working tree again",
       [&] {
         fs::remove_all(path("sub"));
         fs::remove(path("web/a.gen.ts"));
         fs::remove(path("gen/x.py"));
         put(".git/HEAD", "ref: refs/heads/main\n");
         put(".gitignore", "*.log\n");
         request_index();
       }},
      // --- End of the files the change filter rejects.
      {"settings: custom extension added", [&] { put_setting("custom_extensions", json::array({"vue2"})); }},
      {"settings: ignored file name added",
       [&] {
         put_setting("index_ignore_filenames", json::array({"CLAUDE.md", "AGENTS.md", "NOTES.md"}));
       }},
      {"files the new settings decide",
       [&] {
         put("web/panel.vue2", "<template><p>{{ title }}</p></template>\n");
         put("src/NOTES.md", "# More notes\n");
       }},
      {"restart with an edit made while stopped",
       [&] {
         proc_.reset();
         append("src/models.py", "\n\ndef describe_twice(n):\n    return describe(describe(n))\n");
         start_live();
         request_index();
       }},
      {"edit after the restart",
       [&] { append("cmd/helper.go", "\nfunc helperTwice(n int) int {\n\treturn helper(helper(n))\n}\n"); }},
      {"kill -9 during a run",
       [&] {
         // The first embedding request is answered at once, every later one after a long pause, so
         // that the run is killed with part of its files stored.
         voyage_.push(fakes::FakeVoyage::Script{.delay = milliseconds(1)});
         voyage_.set_delay(seconds(20));
         put("src/k1.py", "from util import add\n\n\ndef k_one():\n    return add(1, 1)\n");
         put("src/k2.py", "from k1 import k_one\n\n\ndef k_two():\n    return k_one() + 1\n");
         put("web/k3.ts",
             "import { renderView } from './view';\n\nexport function kThree(): string {\n"
             "  return renderView('k');\n}\n");
         append("src/util.py", "\n\ndef add3(a, b, c):\n    return add(add(a, b), c)\n");
         fs::remove(path("src/legacy.py"));
         kill_after_a_stored_file(count_type(events_->events(), "file_stored"), "run");
       }},
      {"kill -9 during a rebuild",
       [&] {
         // As above, in a forced rebuild, whose rows skip the write-ahead log until it ends: the
         // kill loses the ones it stored, and the next run must rebuild from its marker. Every
         // other file's chunks are in the embedding cache, so the rebuild stores them at once and
         // then waits for the embeddings of the one new file.
         voyage_.set_delay(seconds(20));
         put("src/k4.py", "from k2 import k_two\n\n\ndef k_four():\n    return k_two() * 4\n");
         const std::size_t stored_before = count_type(events_->events(), "file_stored");
         const auto r = api("POST", "/api/repos/" + repo_id_of(root_.string()) + "/rebuild");
         ASSERT_EQ(r.status, 202) << r.body;
         kill_after_a_stored_file(stored_before, "rebuild");
       }},
      {"link swapped in",
       [&] {
         fs::remove(path("src/models.py"));
         fs::create_symlink("util.py", path("src/models.py"));
       }},
      {"FIFO swapped in",
       [&] {
         fs::remove(path("java/Util.java"));
         ASSERT_EQ(::mkfifo(path("java/Util.java").c_str(), 0644), 0);
       }},
      {"root deleted and re-created",
       [&] {
         fs::remove_all(root_);
         std::this_thread::sleep_for(milliseconds(1500));  // a clone takes a moment to begin
         write_tree(true);
       }},
      {"edit after the re-creation",
       [&] { append("src/app.py", "\n\ndef again():\n    return greet('again')\n"); }, seconds(45)},
  };
  live_through(steps);
}

// ---- Lost events, a moved parent folder, folders that appear late --------------------------
//
// The same oracle over events the kernel drops (its queue overflows while the service is held),
// a folder above the root moved away with a new tree put at the root's path, and repositories
// whose folder is missing when they are added or when the service starts.

// How many events one inotify instance queues before it drops the rest.
int kernel_queue_limit() {
  int n = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
  return n > 0 ? n : 16384;
}

TEST_F(IndexLifeTest, LostEventsMovedParentsAndLateFoldersLeaveTheIndexAFreshRebuildWouldBuild) {
  root_ = repos_.path() / "parent" / "life";
  write_tree(false);
  put(".gitignore", "*.log\nout/\n");
  fs::create_directories(path("out"));
  write_settings(run_settings({root_.string()}));
  start_live();
  const fs::path first_root = root_;
  const fs::path late_root = repos_.path() / "parent" / "late";

  const std::vector<Step> steps = {
      {"first index", [&] { request_index(); }},
      {"events lost: a flood in an ignored folder, an edit and a new folder while the service is held",
       [&] {
         // Stopped, the service reads nothing: the kernel's queue fills and drops the rest.
         ASSERT_EQ(::kill(proc_->pid(), SIGSTOP), 0);
         const int flood = kernel_queue_limit() + 1000;  // two events each
         for (int i = 0; i < flood; ++i) put("out/f" + std::to_string(i) + ".txt", "x");
         append("src/util.py", "\n\ndef twice(a):\n    return add(a, a)\n");
         put("plugins/deep/plug.py", "from util import add\n\n\ndef plug(x):\n    return add(x, 7)\n");
         ASSERT_EQ(::kill(proc_->pid(), SIGCONT), 0);
         ASSERT_TRUE(proc_->wait_for_stdout("inotify event queue overflowed", seconds(30))) << proc_->out();
       }},
      {"edit in a folder made while events were lost",
       [&] { append("plugins/deep/plug.py", "\n\ndef plug_twice(x):\n    return plug(plug(x))\n"); }},
      {"the parent folder moved away and a new tree put in its place",
       [&] {
         fs::rename(repos_.path() / "parent", repos_.path() / "parent_old");
         write_tree(true);
       }},
      {"edit after the parent move",
       [&] { append("src/app.py", "\n\ndef moved():\n    return greet('moved')\n"); }},
      {"repository added before its folder exists",
       [&] {
         root_ = late_root;
         json repos = json::array({first_root.string(), late_root.string()});
         put_setting("repos", repos);
         events_ = std::make_unique<EventStream>(port_, repo_id_of(root_.string()));
         ASSERT_TRUE(events_->ok());
         const json st = status_of(root_.string());
         ASSERT_TRUE(st.is_object()) << "no status for the added repository: " << st.dump();
         EXPECT_EQ(st["state"], "idle") << st.dump();
         std::this_thread::sleep_for(milliseconds(1500));  // the folder is made a moment later
         write_tree(false);
       }},
      {"edit in the late folder",
       [&] { append("src/models.py", "\n\ndef late():\n    return describe(0)\n"); }},
      {"restart while the folder is away, then it comes back",
       [&] {
         proc_.reset();
         fs::rename(late_root, repos_.path() / "late_away");
         start_live();
         std::this_thread::sleep_for(milliseconds(1500));
         fs::rename(repos_.path() / "late_away", late_root);
       }},
      {"edit after the folder came back",
       [&] { append("cmd/helper.go", "\nfunc helperLate(n int) int {\n\treturn helper(n) + 3\n}\n"); }},
  };
  live_through(steps);
}

}  // namespace
}  // namespace orvane::testing
