/*
 * Tests the tool bodies on two levels. The pure helpers for query text, freshness, pool size,
 * scoring, ordering and rendering run through tables of inputs and wanted results. The
 * ToolBodyTest cases then call the search and the file retrieval on a temporary home, with a real
 * settings file and engine. The fixture holds the receiving end of the engine's trigger queue and
 * replaces the sleep with a recorder, so a case can check which runs were asked for and how long
 * the body meant to wait. The refusal cases also look for side effects: settings, engine
 * registration, triggers and databases must stay as they were.
 */
#include "mcp/bodies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/wait.h"
#include "base/base.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

// Each filter value becomes a token of its own, so the languages ts and go give "lang:ts lang:go".
// An empty path adds no token, but an empty string inside the kind or lang list still gives a bare
// "kind:" or "lang:". Values are not trimmed: " py " keeps its trailing blank, and the joining
// blank after it makes two before the request.
TEST(QueryText, FilterTokensTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<V> kind;
    std::optional<V> lang;
    std::optional<std::string> path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, "find x"},
      {V{"function"}, V{"ts", "go"}, "src/query", "kind:function lang:ts lang:go path:src/query find x"},
      {{}, {}, "", "find x"},
      {V{""}, V{""}, {}, "kind: lang: find x"},
      {V{}, V{}, {}, "find x"},
      {{}, V{" py "}, {}, "lang: py  find x"},
  };
  for (const Case& c : cases) {
    CodebaseRetrievalArgs a;
    a.information_request = "find x";
    a.filter_kind = c.kind;
    a.filter_lang = c.lang;
    a.filter_path = c.path;
    EXPECT_EQ(build_query_text(a), c.want);
  }
}

TEST(Freshness, Table) {
  // A fixed clock makes the ages exact. With a window of 7 days the oldest fresh time is
  // 2026-03-03T12:00:00Z, that instant included. With a window of 0 days an index one second old
  // is already stale, while a time in the future still counts as fresh.
  const time::UtcTime now = *time::parse_rfc3339("2026-03-10T12:00:00Z");
  struct Case {
    std::uint64_t chunks;
    std::optional<std::string> last;
    std::uint64_t days;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {0, "2026-03-10T12:00:00Z", 7, false},            // no chunks: never fresh
      {3, std::nullopt, 7, true},                       // no time
      {3, "yesterday", 7, true},                        // unparsable time
      {3, "2026-03-03T12:00:00Z", 7, true},             // exactly the window
      {3, "2026-03-03T11:59:59.999999999Z", 7, false},  // one nanosecond more
      {3, "2026-03-03T12:00:01Z", 7, true},
      {3, "2027-01-01T00:00:00Z", 0, true},  // in the future
      {3, "2026-03-10T11:59:59Z", 0, false},
      {3, "1970-01-01T00:00:00Z", std::numeric_limits<std::uint64_t>::max(), true},  // window saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_is_fresh(c.chunks, c.last, c.days, now), c.fresh)
        << c.last.value_or("none") << " " << c.days;
  }
}

TEST(FilePool, SaturatesFourTimesTopK) {
  struct Case {
    std::size_t scored;
    std::uint64_t top_k;
    std::size_t want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With 30 rows and a top_k of 5 the pool is 4 × 5 = 20; with 3 rows it is 3. The value max / 4 +
  // 1 equals 2^62, and four times that is 2^64, which wraps to 0 in 64 bits. A plain
  // multiplication would then give an empty pool instead of 30.
  const std::vector<Case> cases = {
      {3, 5, 3}, {30, 5, 20}, {30, 0, 0}, {30, max, 30}, {30, max / 4 + 1, 30}, {30, (1ull << 62), 30},
  };
  for (const Case& c : cases) EXPECT_EQ(file_pool_size(c.scored, c.top_k), c.want) << c.top_k;
}

TEST(CosineScore, RowsAndDegenerateVectors) {
  std::vector<store::FileChunkRow> rows(5);
  rows[0].embedding = {1, 0};
  rows[1].embedding = {};         // no entry
  rows[2].embedding = {1, 2, 3};  // length mismatch: 0
  rows[3].embedding = {0, 0};     // zero vector: 0
  rows[4].embedding = {-2, 0};
  // For row 0 the dot product is 3 and the lengths are 3 and 1, so the score is 3 / 3 = 1. For row
  // 4 it is -6 / (3 × 2) = -1. Vector length therefore has no influence, just direction.
  const auto scored = cosine_score({3, 0}, rows);
  // Five rows give four scores, because the row without an embedding is left out. The others keep
  // their index into the input, so the second score names row 2 and not row 1. Callers must go by
  // the row field and not by the position in the result.
  ASSERT_EQ(scored.size(), 4u);
  EXPECT_EQ(scored[0].row, 0u);
  EXPECT_FLOAT_EQ(scored[0].score, 1.0f);
  EXPECT_EQ(scored[1].row, 2u);
  EXPECT_EQ(scored[1].score, 0.0f);
  EXPECT_EQ(scored[2].row, 3u);
  EXPECT_EQ(scored[2].score, 0.0f);
  EXPECT_EQ(scored[3].row, 4u);
  EXPECT_FLOAT_EQ(scored[3].score, -1.0f);
  // A zero query vector has length 0, and dividing by it would give NaN. The comparison with 0
  // fails for NaN, so this also proves that the division is avoided.
  EXPECT_TRUE(cosine_score({0, 0}, rows)[0].score == 0.0f);
}

TEST(ScoreOrder, StableBestFirstNanLast) {
  // NaN compares false with every number, so a plain "greater than" is no valid ordering for a
  // sort once NaN is among the scores. The cases therefore mix NaN with numbers, with infinities
  // and with other NaNs.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::vector<std::size_t> rows;  // the row order after sorting
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0.5f}, {0}},
      {{0.1f, 0.9f, 0.5f}, {1, 2, 0}},
      {{0.5f, 0.5f, 0.7f, 0.5f}, {2, 0, 1, 3}},  // equal scores keep their order
      {{nan, 0.2f, nan, 0.8f, -1.0f}, {3, 1, 4, 0, 2}},
      {{nan, nan}, {0, 1}},
      {{-std::numeric_limits<float>::infinity(), nan, std::numeric_limits<float>::infinity()}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<ScoredRow> rows;
    // The row field records the starting position, which makes the order among equal scores
    // visible after the sort.
    for (std::size_t i = 0; i < c.scores.size(); ++i) rows.push_back(ScoredRow{c.scores[i], i});
    sort_by_score(rows);
    std::vector<std::size_t> got;
    for (const ScoredRow& r : rows) got.push_back(r.row);
    EXPECT_EQ(got, c.rows) << ::testing::PrintToString(c.scores);
  }
  // Many rows of few distinct scores, NaN among them: the order is total and stable.
  std::vector<ScoredRow> many;
  // The numeric scores are limited to 0 to 4, so thousands of rows tie, and every seventh row is
  // NaN. Input of this size can expose an unstable or inconsistent comparison that the short cases
  // above might pass by luck.
  for (std::size_t i = 0; i < 20000; ++i) many.push_back(ScoredRow{i % 7 == 3 ? nan : float(i % 5), i});
  sort_by_score(many);
  for (std::size_t i = 1; i < many.size(); ++i) {
    const ScoredRow& a = many[i - 1];
    const ScoredRow& b = many[i];
    // Once a NaN appears, the rest must be NaN too, in rising row order. A number followed by a
    // NaN is the one border between the two groups and needs no check, which is why the other
    // branch skips it.
    if (std::isnan(a.score)) {
      ASSERT_TRUE(std::isnan(b.score)) << i;
      ASSERT_LT(a.row, b.row) << i;
    } else if (!std::isnan(b.score)) {
      ASSERT_GE(a.score, b.score) << i;
      if (a.score == b.score) {
        ASSERT_LT(a.row, b.row) << i;
      }
    }
  }
}

TEST(SnippetLines, NumberedFromFirstLine) {
  query::CandidateHit c;
  c.line_start = 7;
  // The carriage return is dropped with its line end, the blank line keeps its number 9, and the
  // final newline does not open an eleventh line. Counting starts at line_start, so "c", the
  // fourth line, gets 7 + 3 = 10.
  c.content = "a\r\nb\n\nc\n";
  EXPECT_EQ(number_snippet_lines(c), (std::vector<std::string>{"7: a", "8: b", "9: ", "10: c"}));
  c.content = "";
  EXPECT_TRUE(number_snippet_lines(c).empty());
}

TEST(HitToBlock, HeaderNamesTheLinesShown) {
  struct Case {
    std::uint32_t start, end;
    std::string content;
    std::string header;
  };
  const std::vector<Case> cases = {
      {3, 5, "3: a\n4: b\n5: c", "/r/a.py#L3-5"},
      // The file shrank: the engine read only lines 3 and 4.
      {3, 9, "3: a\n4: b", "/r/a.py#L3-4"},
      // Not numbered (the stored chunk text): the hit's own range.
      {3, 9, "def a():\n  pass", "/r/a.py#L3-9"},
  };
  for (const Case& c : cases) {
    query::QueryHit hit;
    hit.file = "/r/a.py";
    hit.line_start = c.start;
    hit.line_end = c.end;
    hit.content = c.content;
    const ResultBlock b = hit_to_block(hit);
    EXPECT_EQ(b.header, c.header);
    EXPECT_EQ(b.content, c.content);
  }
  query::QueryHit hit;
  hit.file = "/r/a.py";
  hit.line_start = 1;
  hit.line_end = 1;
  hit.content = "1: x";
  // The caller names follow the line range in brackets, and a range of one line is still written
  // with both ends.
  hit.callers = 2;
  hit.caller_names = {"f", "g"};
  EXPECT_EQ(hit_to_block(hit).header, "/r/a.py#L1-1 [callers: f, g]");
}

// ---- The tool bodies on a real engine (no index worker) and real settings files.

class ToolBodyTest : public store::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repo_);
    { std::ofstream(repo_ / "a.py") << "x = 1\n"; }
    config::Settings s = config::default_settings();
    // The repository is configured from the start, so a search in it skips the auto-add. Cases for
    // unknown directories use other folders below the home.
    s.repos = {key_};
    s.embedding.api_keys = {"vk"};
    s.embedding.voyage_base_url = "http://127.0.0.1:9/v1";
    // With no seconds to wait, a search on an index that is not ready gives up after its first
    // poll.
    s.mcp_index_wait_secs = 0;
    // The file must exist before a search runs, because the auto-add loads it afresh and writes it
    // back.
    ASSERT_TRUE(config::save_settings(config::settings_path(home_), s).has_value());
    // This copy is not updated when a body changes the file or the shared settings. Passing it to
    // later calls reproduces a request that began with outdated settings.
    snapshot_ = s;
    settings_ = std::make_shared<indexing::SharedSettings>(s);
    run([&]() -> platform::Task<void> {
      auto creating = indexing::IndexEngine::create(data_dir_, home_ / "cache", s, dbs_, settings_);
      engine_ = co_await std::move(creating);
    });
    // Taking the receiver here leaves the triggers in the queue for the test to read. Nothing
    // consumes them, so no triggered run begins.
    rx_ = engine_->take_trigger_receiver();
  }
  ToolContext ctx() {
    ToolContext c;
    c.home_dir = home_;
    c.data_dir = data_dir_;
    c.settings = settings_;
    c.engine = engine_;
    c.dbs = dbs_;
    c.sleep = [this](std::chrono::milliseconds d) -> platform::Task<void> {
      sleeps_.push_back(d);
      co_return;
    };
    return c;
  }
  // Runs one search to its end and returns the answer text. It passes the fixture's fixed
  // snapshot, not the current shared settings. The result is written through a reference, so it
  // relies on run returning after the task is done.
  std::string search(const std::string& workspace) {
    std::string out;
    run([&]() -> platform::Task<void> {
      auto t = ensure_repo_indexed(ctx(), snapshot_, "find x", workspace);
      out = co_await std::move(t);
    });
    return out;
  }
  // Empties the queue as it reads: a second call returns just the triggers sent since the first.
  std::vector<std::string> triggers() {
    std::vector<std::string> out;
    while (auto t = rx_->try_recv()) out.push_back(t->repo);
    return out;
  }
  // Gives no value for a key that the engine has not registered, which is how the tests tell
  // unknown from idle.
  std::optional<indexing::RepoStatus> status(const std::string& key) {
    std::optional<indexing::RepoStatus> st;
    run([&]() -> platform::Task<void> {
      auto t = engine_->repo_status(key);
      st = co_await std::move(t);
    });
    return st;
  }

  // The order of these members matters, since each path is built from the ones before it: the home
  // from the temporary directory, the repository and data directory from the home, and the key
  // from the repository. Members are initialized in order of declaration, so moving one up would
  // read a member not yet constructed. The temporary directory, declared first, is also destroyed
  // after the others.
  store::testing::TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path repo_ = home_ / "repo";
  std::string key_ = repo_key::normalize_repo_path(repo_.string());
  std::filesystem::path data_dir_ = home_ / ".tamsolk" / "orvane";
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
  config::Settings snapshot_;
  std::shared_ptr<indexing::SharedSettings> settings_;
  std::shared_ptr<indexing::IndexEngine> engine_;
  std::optional<platform::Receiver<indexing::IndexTrigger>> rx_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A run that was triggered but has not begun (no worker takes it) counts as indexing: the call
// waits once and gives the timeout text instead of querying an empty index.
TEST_F(ToolBodyTest, QueuedRunCountsAsIndexing) {
  // The trailing slash must not turn the configured repository into a new one; the trigger carries
  // the same normalized key.
  EXPECT_EQ(search(repo_.string() + "/"), "Codebase is indexing, use grep instead.");
  EXPECT_EQ(triggers(), std::vector<std::string>{key_});
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{kStatusPoll});
}

// An unknown directory is added to the file (read afresh) and to the settings in memory, and
// registered; a second call with the same stale snapshot does not add it twice.
TEST_F(ToolBodyTest, AutoAddWritesFileMemoryAndEngine) {
  const std::filesystem::path extra = home_ / "extra";
  std::filesystem::create_directories(extra);
  const std::string key = repo_key::normalize_repo_path(extra.string());
  EXPECT_FALSE(status(key).has_value());
  EXPECT_EQ(search(extra.string()), "Codebase is indexing, use grep instead.");
  // The snapshot still lacks the new directory, so this call takes it for unknown again. The
  // duplicate is caught against the freshly loaded file, which is why the list below holds the key
  // once.
  EXPECT_EQ(search(extra.string()), "Codebase is indexing, use grep instead.");
  auto loaded = config::load_settings(home_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->repos, (std::vector<std::string>{key_, key}));
  EXPECT_EQ(loaded->version, 8u);
  EXPECT_EQ(settings_->try_read().value()->repos, (std::vector<std::string>{key_, key}));
  ASSERT_TRUE(status(key).has_value());
  // The state stays idle while a trigger merely waits in the queue. The state alone would
  // therefore not tell a search that a run is on its way.
  EXPECT_EQ(status(key)->state, indexing::IndexState::Idle);
  // Both calls ask for a run, because nothing has taken up the first trigger; adding the directory
  // once does not mean triggering once.
  EXPECT_EQ(triggers(), (std::vector<std::string>{key, key}));
}

// Workspaces that may not be added: an "Error: " text; nothing written, registered or triggered.
TEST_F(ToolBodyTest, AutoAddRefusals) {
  // The folder has to exist, or the answer would be the one for a missing directory instead of the
  // refusal for the data directory.
  std::filesystem::create_directories(data_dir_ / "inside");
  struct Case {
    std::string workspace;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {home_.string(), "Error: refusing to index the home directory itself"},
      {"/", "Error: refusing to index the filesystem root"},
      {"/usr", "Error: refusing to index a system directory"},
      {(data_dir_ / "inside").string(), "Error: refusing to index inside the data directory"},
      {data_dir_.string(), "Error: refusing to index inside the data directory"},
      {(home_ / "nope").string(),
       "Error: workspace '" + (home_ / "nope").string() + "' does not exist or is not a directory."},
      {dir_.path().string(), "Error: refusing to index a folder holding the home directory"},
      {(home_ / ".tamsolk").string(), "Error: refusing to index a folder holding the data directory"},
      {"/tmp", "Error: refusing to index a "},  // a top-level folder (and here it holds the home)
      {"/tmp/", "Error: refusing to index a "},
      // A NUL ends the text that the system calls see, so the directory test would pass for the
      // part before it: such a path names no directory.
      {(home_ / "extra").string() + std::string(1, '\0') + "x",
       "Error: workspace '" + (home_ / "extra").string() + std::string(1, '\0') +
           "x' does not exist or is not a directory."},
      {key_ + std::string(1, '\0'),
       "Error: workspace '" + key_ + std::string(1, '\0') + "' does not exist or is not a directory."},
      {"\u3000 \u2003", "Error: workspace_full_path is required."},
  };
  // This gives the path with the NUL an existing directory as the part before it, without which
  // the case would prove nothing.
  std::filesystem::create_directories(home_ / "extra");
  for (const Case& c : cases) {
    const std::string got = search(c.workspace);
    EXPECT_TRUE(got.starts_with(c.starts)) << c.workspace << ": " << got;
    EXPECT_FALSE(status(repo_key::normalize_repo_path(c.workspace)).has_value()) << c.workspace;
  }
  EXPECT_EQ(config::load_settings(home_)->repos, std::vector<std::string>{key_});
  EXPECT_EQ(settings_->try_read().value()->repos, std::vector<std::string>{key_});
  EXPECT_TRUE(triggers().empty());
  EXPECT_TRUE(dbs_->try_read().value()->empty());  // nothing opened, not even for the configured key
}

// The required texts are trimmed of Unicode white space, not only ASCII.
TEST_F(ToolBodyTest, FileRetrievalTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string workspace, file, request, want;
  };
  // Each row blanks one argument and leaves the others usable, so the text must name exactly that
  // argument. The characters used lie outside ASCII, apart from the blank and tab in the last row.
  const std::vector<Case> cases = {
      {"\u3000", "a.py", "x", "Error: workspace_full_path is required."},
      {repo_.string(), "\u2028\u00a0", "x", "Error: file_path is required."},
      {repo_.string(), "a.py", "\u3000", "Error: information_request is required."},
      {repo_.string(), "a.py", " \u0085\u3000\t", "Error: information_request is required."},
  };
  for (const Case& c : cases) {
    std::string out;
    run([&]() -> platform::Task<void> {
      auto t = run_file_retrieval(ctx(), snapshot_, c.workspace, c.file, c.request, 5);
      out = co_await std::move(t);
    });
    EXPECT_EQ(out, c.want) << c.workspace << "|" << c.file << "|" << c.request;
  }
}

// A file lookup in a workspace that is neither configured nor indexed creates nothing.
TEST_F(ToolBodyTest, FileRetrievalOfUnknownWorkspaceCreatesNoDatabase) {
  const std::filesystem::path other = home_ / "other";
  std::filesystem::create_directories(other);
  std::string out;
  run([&]() -> platform::Task<void> {
    auto t = run_file_retrieval(ctx(), snapshot_, other.string(), " a.py ", "x", 5);
    out = co_await std::move(t);
  });
  // The path was passed with blanks around it, and the answer shows it trimmed.
  EXPECT_EQ(out, "No indexed chunks found for file: a.py");
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "rocksdb"));
  EXPECT_TRUE(dbs_->try_read().value()->empty());
  // These use the configured repository, so the refusal is due to the path alone. A parent step,
  // an absolute path, a "." step and a drive letter are all invalid, even though "a/./b.py" would
  // stay inside the workspace.
  for (std::string bad : {"../repo/a.py", "/etc/passwd", "a/./b.py", "C:/x.py"}) {
    run([&]() -> platform::Task<void> {
      auto t = run_file_retrieval(ctx(), snapshot_, repo_.string(), bad, "x", 5);
      out = co_await std::move(t);
    });
    EXPECT_TRUE(out.starts_with("Error: invalid file_path: ")) << bad << ": " << out;
  }
  // Unlike the unknown workspace above, this one is configured, so the path must be refused before
  // its database is opened.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "rocksdb"));
}

}  // namespace
}  // namespace orvane::mcp
