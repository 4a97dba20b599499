// The real orvaned over HTTP: index statistics, the file list, the chunks of a file, the call
// graph and the ignore list, read from repository databases that the binary filled by its own
// index runs (with the fake embedding service), or that the store's own writes filled before
// start-up where a case needs rows no source file produces.
#include <fcntl.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "base/repo_key.h"
#include "platform/runtime.h"
#include "store/db.h"
#include "store/index_dirs.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/testing/db_access.h"
#include "tests/e2e/api_fixture.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::testing {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Percent-encodes a query value byte by byte, keeping only letters, digits and `-._~`. A slash
// becomes `%2F` and `0%_d` becomes `0%25_d`. The loop variable is unsigned so that bytes above
// 127, as in UTF-8 names, are valid arguments for `isalnum` and print as two hex digits; the
// buffer holds the percent sign, those two digits and the terminating zero.
std::string pct(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Prepares a repository folder and its settings but does not start the binary, so that a test can
// first write rows into the database. RocksDB lets one process at a time have a database open for
// writing, so `fill` may run only before `start` or after `proc_.reset()`.
class ViewsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    repo_ = (repos_.path() / "app").string();
    fs::create_directories(repo_);
    // Rows and database folders go by the normalised path, so the tests build stored file paths
    // from `key_` and use `repo_` for the settings and the ids in URLs.
    key_ = repo_key::normalize_repo_path(repo_);
    json s = base_settings();
    s["repos"] = {repo_};
    write_settings(s);
  }

  // Opens the repository's generation-0 database (creating it with its schema), runs `fill` on it
  // and closes it again, so that the binary opens it afterwards.
  void fill(const std::function<void(store::engine::Database&)>& f) { fill_repo(key_, f); }
  // Every failed assertion in here, also one inside `f`, returns only from the function it stands
  // in; the test itself goes on. `db` is declared after the runtime and so is destroyed before it,
  // which closes the database while the runtime still exists.
  void fill_repo(const std::string& repo_key, const std::function<void(store::engine::Database&)>& f) {
    platform::Runtime rt(2, 2);
    store::DbHandle db;
    auto dir = data_dir();
    auto key = repo_key;
    // The lambda captures nothing and takes folder and key by value, so the coroutine owns copies
    // in its own frame. `out` points at the local above, which is valid because `block_on` returns
    // only when the task is done. A failed open leaves it empty for the assertion that follows.
    rt.block_on([](fs::path d, std::string k, store::DbHandle* out) -> platform::Task<void> {
      auto t = store::open_db(d, k, 0);
      auto r = co_await std::move(t);
      if (r) *out = std::move(*r);
    }(dir, key, &db));
    ASSERT_TRUE(db);
    // Stamped with the current schema version, as the binary's own databases are: an unstamped
    // one reads as the oldest version and is migrated (its chunk counts recomputed) at start-up.
    ASSERT_TRUE(store::blocking::set_index_meta(*db, store::META_DB_SCHEMA_VERSION,
                                            std::to_string(store::DB_SCHEMA_VERSION)));
    f(*db);
  }

  // Parsing does not throw here: a reply that is not JSON gives a discarded value, and some tests
  // therefore check `is_object` before they go on. The json type of these tests keeps keys in the
  // order received, so comparing dumps also compares the order of the keys.
  json get_json(const std::string& target, int want_status = 200) {
    auto r = api("GET", target);
    EXPECT_EQ(r.status, want_status) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string base() const { return "/api/repos/" + repo_id_of(repo_); }
  static std::string base_of(const std::string& repo) { return "/api/repos/" + repo_id_of(repo); }

  // The repositories live in a temporary folder of their own, next to the home folder that holds
  // the server's data.
  TempDir repos_;
  std::string repo_;
  std::string key_;
};

store::ChunkRecord chunk(const std::string& file, std::uint64_t line, std::size_t dim,
                         std::optional<std::string> sym = std::nullopt) {
  store::ChunkRecord c;
  c.file = file;
  c.line_start = line;
  c.line_end = line + 2;
  c.content = "text " + std::to_string(line);
  c.embedding = store::pack_embedding(std::vector<float>(dim, 0.5f));
  c.symbol_ref = std::move(sym);
  return c;
}

TEST_F(ViewsApiTest, NeverIndexedRepositoryReadsAsEmptyAndCreatesNothing) {
  // The second repository is at generation 3: its database would live in the folder "3".
  const std::string later = (repos_.path() / "later").string();
  fs::create_directories(later);
  const std::string later_key = repo_key::normalize_repo_path(later);
  // Replaces the settings that SetUp wrote, as the second repository and its generation must be
  // known at start-up.
  json s = base_settings();
  s["repos"] = {repo_, later};
  s["repo_generations"] = {{later_key, 3}};
  write_settings(s);
  start();
  for (const auto& [repo, key, generation] :
       {std::tuple{repo_, key_, 0u}, std::tuple{later, later_key, 3u}}) {
    SCOPED_TRACE(repo);
    // Computes where the database would be without creating it. The statistics report this path
    // although nothing is there yet.
    const fs::path dir = store::index_generation_dir(data_dir(), key, generation);
    json stats = get_json(base_of(repo) + "/index-stats");
    // Compared as text, so the order of the keys counts as well. The model is known from the
    // settings, while the dimension is null because there is no stored vector to measure.
    EXPECT_EQ(stats.dump(), json({{"repo", key},
                                  {"files", 0},
                                  {"chunks", 0},
                                  {"symbols", 0},
                                  {"embedding_model", "voyage-code-3"},
                                  {"embedding_dim", nullptr},
                                  {"db_path", dir.string()},
                                  {"status", "not_indexed"},
                                  {"last_indexed_at", nullptr}})
                                .dump());
    EXPECT_EQ(get_json(base_of(repo) + "/files").dump(), R"({"files":[],"truncated":false})");
    EXPECT_EQ(get_json(base_of(repo) + "/graph").dump(), R"({"nodes":[],"edges":[],"truncated":false})");
    EXPECT_EQ(get_json(base_of(repo) + "/chunks?file=" + pct(key + "/a.rs")).dump(),
              json({{"file", key + "/a.rs"}, {"chunks", json::array()}}).dump());
    // Checked after the four reads of this repository, so that none of them can have created the
    // database in passing.
    EXPECT_FALSE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(data_dir() / "rocksdb"));
}

TEST_F(ViewsApiTest, StatisticsCountTheStoredRows) {
  fill([&](store::engine::Database& db) {
    // Three files of this repository and one of another are stored in the same table, so the
    // expected count of 3 holds only if rows are counted by repository.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/f" + std::to_string(i), 1, 2, key_, 1, 0}));
    }
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {"/elsewhere/x", 1, 2, "/elsewhere", 1, 0}));
    // Both vectors have 1024 values, which is where the dimension in the statistics must come
    // from, since no embedding service is involved.
    ASSERT_TRUE(
        store::blocking::insert_chunk_rows(db, {chunk(key_ + "/f0", 1, 1024), chunk(key_ + "/f1", 1, 1024)}));
    ASSERT_TRUE(store::blocking::upsert_symbol_rows(db, {{"a", "a", "function", key_ + "/f0", 1, 2, {}, {}}}));
    // Stored with an offset of `+00:00` but expected back with a `Z`: the reply gives the time in
    // its own form, not the stored text.
    ASSERT_TRUE(store::blocking::set_index_meta(db, "last_indexed_at", "2026-01-02T03:04:05.500+00:00"));
  });
  // A directory left by a repository that is no longer configured: a GET opens nothing for it (an
  // open would write to the directory), so it reads as not indexed.
  const std::string gone_key = repo_key::normalize_repo_path((repos_.path() / "gone").string());
  fill_repo(gone_key, [&](store::engine::Database& db) {
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {gone_key + "/x.rs", 1, 2, gone_key, 1, 0}));
    ASSERT_TRUE(store::blocking::insert_chunk_rows(db, {chunk(gone_key + "/x.rs", 1, 0)}));
  });
  start();
  // The time comes from the repository's status, which start-up seeds from the index on disk
  // beside serving: wait for the seed.
  ASSERT_EQ(wait_status(repo_, [](const json& s) { return s["indexed_files"] == 3; })["indexed_files"], 3);
  json stats = get_json(base() + "/index-stats");
  EXPECT_EQ(stats["files"], 3);  // the row of another repository is not counted
  EXPECT_EQ(stats["chunks"], 2);
  EXPECT_EQ(stats["symbols"], 1);
  EXPECT_EQ(stats["embedding_dim"], 1024);
  EXPECT_EQ(stats["status"], "idle");
  EXPECT_EQ(stats["last_indexed_at"], "2026-01-02T03:04:05.500Z");
  // The database of this repository does hold a file and a chunk, yet all counts are 0 and the
  // status is "not_indexed", as for a repository that was never indexed.
  json gone = get_json(base_of(gone_key) + "/index-stats");
  EXPECT_EQ(gone.dump(), json({{"repo", gone_key},
                               {"files", 0},
                               {"chunks", 0},
                               {"symbols", 0},
                               {"embedding_model", "voyage-code-3"},
                               {"embedding_dim", nullptr},
                               {"db_path", store::index_generation_dir(data_dir(), gone_key, 0).string()},
                               {"status", "not_indexed"},
                               {"last_indexed_at", nullptr}})
                             .dump());
}

// The database gets 4001 files of this repository: 1999 under `/one`, 2000 under `/two` and two
// under `/pct`, besides one of another repository. So one filter stays just below the cap, one
// meets it exactly, and a list without a filter exceeds it.
TEST_F(ViewsApiTest, FileListCapsAtTwoThousandAndFiltersLiterally) {
  fill([&](store::engine::Database& db) {
    char name[64];
    for (int i = 0; i < 1999; ++i) {
      std::snprintf(name, sizeof name, "/one/f%04d.rs", i);
      // The modification time is the loop index and the chunk count is negative; the check of the
      // first entry below shows how both come out.
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + name, i, 10, key_, -3, 0}));
    }
    for (int i = 0; i < 2000; ++i) {
      std::snprintf(name, sizeof name, "/two/f%04d.rs", i);
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + name, i, 10, key_, 4, 0}));
    }
    // These two names tell a literal filter from a pattern. Were `%` and `_` wildcards, `0%_d`
    // would match both files and `0__d` would too; taken literally, the first matches only this
    // file and the second none. The capital D also needs a match that ignores case.
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/pct/100%_Done.rs", 7, 8, key_, 9, 0}));
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/pct/100xydone.rs", 7, 8, key_, 9, 0}));
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {"/elsewhere/one/f.rs", 1, 2, "/elsewhere", 1, 0}));
  });
  start();
  // `truncated` means that the cap was reached, not that something was left out: 1999 matches give
  // false and exactly 2000 give true. An empty filter counts as no filter.
  struct Case {
    std::string query;
    std::size_t count;
    bool truncated;
    std::string first;
  } cases[] = {
      {"?filter=one/", 1999, false, key_ + "/one/f0000.rs"},
      {"?filter=x&filter=TWO/", 2000, true, key_ + "/two/f0000.rs"},  // last occurrence, any case
      {"", 2000, true, key_ + "/one/f0000.rs"},
      {"?filter=", 2000, true, key_ + "/one/f0000.rs"},
      {"?filter=" + pct("0%_d"), 1, false, key_ + "/pct/100%_Done.rs"},
      {"?filter=" + pct("0__d"), 0, false, ""},
  };
  for (const auto& c : cases) {
    json r = get_json(base() + "/files" + c.query);
    ASSERT_TRUE(r.is_object()) << c.query;
    EXPECT_EQ(r["files"].size(), c.count) << c.query;
    EXPECT_EQ(r["truncated"], c.truncated) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(r["files"][0]["path"], c.first) << c.query;
    }
  }
  json all = get_json(base() + "/files");
  for (std::size_t i = 1; i < all["files"].size(); ++i) {
    // Strictly ascending, so this rules out a path listed twice as well as a wrong order.
    ASSERT_LT(all["files"][i - 1]["path"].get<std::string>(), all["files"][i]["path"].get<std::string>());
  }
  EXPECT_EQ(all["files"][0].dump(),
            json({{"path", key_ + "/one/f0000.rs"}, {"mtime", 0}, {"size", 10}, {"chunks", 0}})
                .dump());  // a negative chunk count reads as 0
  EXPECT_EQ(all["files"][1998]["path"], key_ + "/one/f1998.rs");
  // The 1999 files under `/one` take positions 0 to 1998, and one place is left. The next path in
  // byte order is in `/pct`, and there `%` comes before `x`.
  EXPECT_EQ(all["files"][1999]["path"], key_ + "/pct/100%_Done.rs");
}

TEST_F(ViewsApiTest, ChunksGiveTheLowestFiveHundredInOrderAndRefuseOutsidePaths) {
  const std::string file = key_ + "/src/big.rs";
  fill([&](store::engine::Database& db) {
    std::vector<store::ChunkRecord> rows;
    for (int i = 600; i >= 1; --i) rows.push_back(chunk(file, static_cast<std::uint64_t>(i) * 3, 4));
    // The reference of a symbol is shortened for display to the part after the last `::`, so this
    // one becomes `parse`. The next one has no `::` and stays `main`.
    rows.push_back(chunk(key_ + "/src/sym.rs", 1, 0, "symbol:⟨src/sym.rs::Parser::parse⟩"));
    rows.push_back(chunk(key_ + "/src/sym.rs", 5, 1024, "symbol:⟨main⟩"));
    ASSERT_TRUE(store::blocking::insert_chunk_rows(db, std::move(rows)));
  });
  start();
  // The path is sent with a blank on each side and comes back without them, so the parameter is
  // trimmed before it is compared.
  json big = get_json(base() + "/chunks?file=" + pct(" " + file + " "));
  EXPECT_EQ(big["file"], file);
  ASSERT_EQ(big["chunks"].size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(big["chunks"][i]["line_start"], (i + 1) * 3) << i;
  EXPECT_EQ(big["chunks"][0].dump(), json({{"line_start", 3},
                                           {"line_end", 5},
                                           {"content", "text 3"},
                                           {"embedding_dim", 4},
                                           {"symbol", nullptr}})
                                         .dump());
  json sym = get_json(base() + "/chunks?file=" + pct(key_ + "/src/sym.rs"));
  ASSERT_EQ(sym["chunks"].size(), 2u);
  EXPECT_EQ(sym["chunks"][0]["symbol"], "parse");
  EXPECT_EQ(sym["chunks"][0]["embedding_dim"], 0);
  EXPECT_EQ(sym["chunks"][1]["symbol"], "main");
  EXPECT_EQ(sym["chunks"][1]["embedding_dim"], 1024);

  const std::string outside = R"({"error":"file is not within the requested repo"})";
  // A path with a `.` or `..` segment is refused even where it would stay inside the repository,
  // and a backslash separates segments too. `sitory` only extends the text of the repository's
  // path, so the check has to end at a separator. `..x` is an ordinary name and passes. The
  // repository's own path is accepted and simply has no chunks.
  struct Case {
    std::string file;
    int status;
    std::string body;
  } cases[] = {
      {key_ + "/../other/secret", 400, outside},
      {key_ + "/src/./big.rs", 400, outside},
      {key_ + "/..", 400, outside},
      {key_ + "\\..\\x", 400, outside},
      {key_ + "sitory/a.rs", 400, outside},
      {"/elsewhere/a.rs", 400, outside},
      {"   ", 400, R"({"error":"missing 'file' query parameter"})"},
      {key_, 200, json({{"file", key_}, {"chunks", json::array()}}).dump()},
      {key_ + "/src/..x/a.rs", 200,
       json({{"file", key_ + "/src/..x/a.rs"}, {"chunks", json::array()}}).dump()},
  };
  for (const auto& c : cases) {
    auto r = api("GET", base() + "/chunks?file=" + pct(c.file));
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.body, c.body) << c.file;
  }
  // A parameter that is missing altogether is refused while the query string is parsed, as plain
  // text; one that is only blanks gets through that step and is refused by the endpoint as JSON.
  auto missing = api("GET", base() + "/chunks");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `file`");
  // A repeated `file` is an error, whereas the file list above takes the last `filter`.
  auto twice = api("GET", base() + "/chunks?file=a&file=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `file`");
}

// Ids and names of both ends are the same text here, and both files are `f.rs`. The names matter
// most, since the graph tests count and join calls by them.
store::CallRow call(const std::string& in, const std::string& out) {
  return store::CallRow{in, out, 1, "f.rs", "f.rs", in, out};
}

store::SymbolRow sym(const std::string& fqn) { return {fqn, fqn, "function", "f.rs", 1, 9, {}, {}}; }

TEST_F(ViewsApiTest, GraphRanksHubsByDegreeSumAndBreaksTiesByName) {
  fill([&](store::engine::Database& db) {
    std::vector<store::CallRow> calls;
    // "hub": called 5 times, makes 3 calls: degree 8. "b" and "a" tie at degree 3 + calls below.
    for (int i = 0; i < 5; ++i) calls.push_back(call("c" + std::to_string(i), "hub"));
    calls.push_back(call("hub", "a"));
    calls.push_back(call("hub", "b"));
    calls.push_back(call("hub", "ghost"));  // no symbol record
    calls.push_back(call("hub", "hub"));    // recursive
    ASSERT_TRUE(store::blocking::insert_call_rows(db, calls));
    // `ghost` gets no symbol on purpose. It still counts as an end of a call, but without a record
    // there is nothing to show as a node.
    std::vector<store::SymbolRow> syms{sym("hub"), sym("a"), sym("b")};
    for (int i = 0; i < 5; ++i) syms.push_back(sym("c" + std::to_string(i)));
    ASSERT_TRUE(store::blocking::upsert_symbol_rows(db, syms));
  });
  start();
  json g = get_json(base() + "/graph");
  ASSERT_TRUE(g.is_object());
  std::vector<std::string> ids;
  for (const auto& n : g["nodes"]) ids.push_back(n["id"]);
  // hub: 6 as callee + 4 as caller = 10; the others 1 each, by name; ghost has no node.
  EXPECT_EQ(ids, (std::vector<std::string>{"hub", "a", "b", "c0", "c1", "c2", "c3", "c4"}));
  EXPECT_EQ(g["nodes"][0].dump(), json({{"id", "hub"},
                                        {"name", "hub"},
                                        {"kind", "function"},
                                        {"file", "f.rs"},
                                        {"line_start", 1},
                                        {"line_end", 9}})
                                      .dump());
  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& e : g["edges"]) edges.emplace_back(e["source"], e["target"]);
  // Edges come sorted by source and then by target, not in the order they were stored. The call
  // from `hub` to `ghost` is missing because one end has no node, while the recursive call stays.
  EXPECT_EQ(edges, (std::vector<std::pair<std::string, std::string>>{{"c0", "hub"},
                                                                     {"c1", "hub"},
                                                                     {"c2", "hub"},
                                                                     {"c3", "hub"},
                                                                     {"c4", "hub"},
                                                                     {"hub", "a"},
                                                                     {"hub", "b"},
                                                                     {"hub", "hub"}}));
  EXPECT_EQ(g["truncated"], false);
}

TEST_F(ViewsApiTest, GraphIsTruncatedAtTheExactNodeBoundary) {
  // 250 distinct names in the degree table: truncated although no hub was left out; 249: not.
  for (int names : {249, 250}) {
    SCOPED_TRACE(names);
    // The loop uses the fixture twice, so the state of the round before is taken down by hand: the
    // server must be gone before its database folder is removed and a new one is filled.
    TearDown();
    proc_.reset();
    fs::remove_all(data_dir() / "rocksdb");
    fill([&](store::engine::Database& db) {
      std::vector<store::CallRow> calls;
      // Pairs (n0→n1), (n2→n3), ... plus one self-call when the count is odd.
      for (int i = 0; i + 1 < names; i += 2)
        calls.push_back(call("n" + std::to_string(i), "n" + std::to_string(i + 1)));
      // With 249 names the pairs cover n0 to n247, and the last name, n248, calls itself so that
      // it gets into the table without adding a 250th.
      if (names % 2 == 1)
        calls.push_back(call("n" + std::to_string(names - 1), "n" + std::to_string(names - 1)));
      ASSERT_TRUE(store::blocking::insert_call_rows(db, calls));
    });
    start();
    json g = get_json(base() + "/graph");
    EXPECT_EQ(g["nodes"].size(), 0u);  // no symbol records
    // There is not a single node in the reply, so the flag must come from the number of names
    // ranked and not from the number of nodes returned.
    EXPECT_EQ(g["truncated"], names >= 250);
  }
}

// The rows each file-bound table holds for `file`.
std::vector<std::size_t> rows_of(store::engine::Database& db, const std::string& file) {
  using store::engine::Value;
  std::vector<std::size_t> out;
  // The order of these pairs is the order of the counts returned: chunk, symbol, calls, raw_edge,
  // file_meta. Calls are matched by the caller's file only.
  for (auto [table, field] : {std::pair{"chunk", "file"},
                              {"symbol", "file"},
                              {"calls", "in_file"},
                              {"raw_edge", "from_file"},
                              {"file_meta", "path"}}) {
    auto r = db.select_eq(table, field, Value(file));
    // 999 marks a failed lookup. The tests expect 0 or 1, so an error can never pass for an empty
    // result.
    out.push_back(r ? r->size() : 999);
  }
  return out;
}

// Puts one row for `file` into each table that `rows_of` counts, so an untouched file reads as
// five ones. `tag` must differ from file to file: symbols are stored by upsert under their name,
// and two files with one tag would share a single record.
void file_rows(store::engine::Database& db, const std::string& repo, const std::string& file,
               const std::string& tag) {
  ASSERT_TRUE(store::blocking::upsert_file_meta(db, {file, 1, 2, repo, 1, 0}));
  ASSERT_TRUE(store::blocking::insert_chunk_rows(db, {chunk(file, 1, 4)}));
  ASSERT_TRUE(
      store::blocking::upsert_symbol_rows(db, {{"s" + tag, "s" + tag, "function", file, 1, 2, {}, {}}}));
  ASSERT_TRUE(store::blocking::insert_call_rows(
      db, {store::CallRow{"s" + tag, "s" + tag, 1, file, file, "s" + tag, "s" + tag}}));
  store::RawEdgeRecord raw;
  raw.from_file = file;
  raw.from_name = "s" + tag;
  raw.from_fqn = "s" + tag;
  raw.to_name = "x";
  ASSERT_TRUE(store::blocking::insert_raw_edge_rows(db, {raw}));
}

TEST_F(ViewsApiTest, IgnoreDeletesThatExactPathOnlyAndListsItsRelativeForm) {
  // `variant` has the same relative form as `a` but other text. Its rows must survive when `a` is
  // ignored, because rows are matched by the stored path as it stands.
  const std::string a = key_ + "/src/a.rs", variant = key_ + "//src/./a.rs", b = key_ + "/src/b.rs";
  fill([&](store::engine::Database& db) {
    file_rows(db, key_, a, "a");
    file_rows(db, key_, variant, "v");
    file_rows(db, key_, b, "b");
  });
  start();
  const std::string ok_a = R"({"status":"ok","ignored":"src/a.rs"})";
  // The cases run in order against one list. The path must lie inside the repository at a
  // separator (`lication/a.rs` does not), and something must remain once `.` segments and slashes
  // are taken off. `src/dir/` loses its trailing slash and is accepted though no such file is
  // indexed.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {json({{"path", a}}).dump(), 200, ok_a},
      {json({{"path", a}}).dump(), 200, ok_a},  // a second ignore: same reply, list unchanged
      {json({{"path", key_}}).dump(), 400, R"({"error":"empty relative path"})"},
      {json({{"path", key_ + "/./"}}).dump(), 400, R"({"error":"empty relative path"})"},
      {json({{"path", "src/a.rs"}}).dump(), 400, R"({"error":"path is not inside repo"})"},
      {json({{"path", ""}}).dump(), 400, R"({"error":"path is not inside repo"})"},
      {json({{"path", key_ + "lication/a.rs"}}).dump(), 400, R"({"error":"path is not inside repo"})"},
      {json({{"path", key_ + "/src/dir/"}}).dump(), 200, R"({"status":"ok","ignored":"src/dir"})"},
      {"[]", 400, R"({"error":"missing 'path' field"})"},
      {R"({"path":null})", 400, R"({"error":"missing 'path' field"})"},
      {R"({"path":3})", 400, R"({"error":"missing 'path' field"})"},
      {R"({"other":"x"})", 400, R"({"error":"missing 'path' field"})"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", base() + "/ignore-file", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Ignoring the same file twice left a single entry, and none of the refused requests added one.
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":["src/a.rs","src/dir"]})");
  // A repository that is not configured is refused, and nothing is opened for it.
  const std::string unknown = "/api/repos/" + repo_id_of((repos_.path() / "other").string());
  EXPECT_EQ(
      api("POST", unknown + "/ignore-file", json({{"path", (repos_.path() / "other/a").string()}}).dump())
          .status,
      404);
  EXPECT_EQ(api("POST", unknown + "/unignore-file", R"({"path":"a"})").body, R"({"error":"repo not found"})");
  // Unignore compares the entry byte for byte; an absent entry is no failure.
  EXPECT_EQ(api("POST", base() + "/unignore-file", json({{"path", a}}).dump()).body, R"({"status":"ok"})");
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":["src/a.rs","src/dir"]})");
  EXPECT_EQ(api("POST", base() + "/unignore-file", R"({"path":"src/dir"})").body, R"({"status":"ok"})");
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":["src/a.rs"]})");
  EXPECT_EQ(api("POST", base() + "/unignore-file", R"({"path":3})").body,
            R"({"error":"missing 'path' field"})");
  // The server has to let go of the database before the test can open it and count the rows.
  proc_.reset();
  fill([&](store::engine::Database& db) {
    EXPECT_EQ(rows_of(db, a), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(rows_of(db, variant), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(rows_of(db, b), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
  });
}

// Two things decide whether an entry goes: it must be a `.bin` file reached without a link, and
// with `30d` it must be old enough. The four files differ in just these respects, so the reported
// counts show which rule applied.
TEST_F(ViewsApiTest, CachePurgeRemovesBinEntriesByAgeAndFollowsNoLink) {
  const fs::path cache = repos_.path() / "cache";
  const fs::path outside = repos_.path() / "outside";
  fs::create_directories(cache / "voyage-code-3" / "ab");
  fs::create_directories(outside);
  json s = base_settings();
  s["repos"] = {repo_};
  s["embeddings_dir"] = cache.string();
  write_settings(s);
  // Writes a one-byte file and moves its access and modification times back by whole days. 31 days
  // lies beyond the limit of 30, and 1 day well within it.
  auto put = [](const fs::path& p, long age_days) {
    std::ofstream(p) << "x";
    const std::time_t t = std::time(nullptr) - age_days * 86400;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const fs::path old_bin = cache / "voyage-code-3" / "ab" / "old.bin";
  const fs::path new_bin = cache / "voyage-code-3" / "ab" / "new.bin";
  const fs::path old_tmp = cache / "voyage-code-3" / "old.tmp";
  put(old_bin, 31);
  put(new_bin, 1);
  put(old_tmp, 40);
  put(outside / "far.bin", 40);
  // `far.bin` is 40 days old and has the right ending. A purge that walked through this link would
  // report 2 deleted entries instead of 1.
  fs::create_directory_symlink(outside, cache / "link");
  start();

  // Only the exact words `all` and `30d` are accepted: other case, other ages and an empty value
  // are refused. When the parameter is repeated the last value counts, so a valid first one does
  // not help.
  struct Bad {
    std::string query;
    std::string reply;
  } bad[] = {
      {"?older_than=", R"({"error":"invalid older_than value: ; use 'all' or '30d'"})"},
      {"?older_than=ALL", R"({"error":"invalid older_than value: ALL; use 'all' or '30d'"})"},
      {"?older_than=7d", R"({"error":"invalid older_than value: 7d; use 'all' or '30d'"})"},
      {"?older_than=30d&older_than=x", R"({"error":"invalid older_than value: x; use 'all' or '30d'"})"},
  };
  for (const auto& b : bad) {
    auto r = api("DELETE", "/api/embedding-cache" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, b.reply) << b.query;
  }
  // This file would qualify for an aged purge, so its presence shows that the refused requests
  // deleted nothing.
  EXPECT_TRUE(fs::exists(old_bin));

  auto aged = api("DELETE", "/api/embedding-cache?older_than=30d");
  EXPECT_EQ(aged.status, 200);
  // One deletion: `old.bin`. The temporary file is older still but does not have the ending of an
  // entry.
  EXPECT_EQ(aged.body, R"({"deleted":1,"errors":0})");
  EXPECT_FALSE(fs::exists(old_bin));
  EXPECT_TRUE(fs::exists(new_bin));

  auto all = api("DELETE", "/api/embedding-cache?older_than=all");
  EXPECT_EQ(all.body, R"({"deleted":1,"errors":0})");
  EXPECT_FALSE(fs::exists(new_bin));
  EXPECT_TRUE(fs::exists(old_tmp));              // not a cache entry
  EXPECT_TRUE(fs::exists(outside / "far.bin"));  // behind a link: never followed

  // Leaving the parameter out is allowed. No entries remain at this point, and after that a cache
  // folder that does not exist is reported as nothing deleted and not as an error.
  EXPECT_EQ(api("DELETE", "/api/embedding-cache").body, R"({"deleted":0,"errors":0})");
  fs::remove_all(cache);
  EXPECT_EQ(api("DELETE", "/api/embedding-cache").body, R"({"deleted":0,"errors":0})");
}

// Checks the cap just below, at and above 2000 with the whole list, where the test above does it
// through filters. Each repository has its own database, so all four sizes are served by one start
// of the binary.
TEST_F(ViewsApiTest, FileListCapBoundariesWithoutFilter) {
  // One repository per size, each database also holding rows of another repository whose paths
  // sort between its own.
  const std::vector<int> sizes{1999, 2000, 2001, 2500};
  std::vector<std::string> repos;
  for (int n : sizes) {
    repos.push_back((repos_.path() / ("r" + std::to_string(n))).string());
    fs::create_directories(repos.back());
  }
  json s = base_settings();
  s["repos"] = repos;
  write_settings(s);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string key = repo_key::normalize_repo_path(repos[i]);
    fill_repo(key, [&](store::engine::Database& db) {
      char name[64];
      for (int f = sizes[i] - 1; f >= 0; --f) {  // written in reverse path order
        std::snprintf(name, sizeof name, "/src/f%04d.rs", f);
        ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key + name, f, 10 + f, key, f % 7, 0}));
        // These paths sort right after the file they are made from. The database of 1999 files
        // holds 400 such rows, 2399 in all, so a cap applied before the rows are narrowed to the
        // repository would return too few files and report a cut that never happened.
        if (f % 5 == 0) {
          std::snprintf(name, sizeof name, "/src/f%04d.rs.x", f);
          ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key + name, 1, 1, "/elsewhere", 1, 0}));
        }
      }
    });
  }
  start();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string key = repo_key::normalize_repo_path(repos[i]);
    json r = get_json(base_of(repos[i]) + "/files");
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(sizes[i]), 2000);
    ASSERT_EQ(r["files"].size(), want);
    // At exactly 2000 files nothing is left out and the flag is still true, since reaching the cap
    // is what sets it.
    EXPECT_EQ(r["truncated"], sizes[i] >= 2000);
    char name[64];
    for (std::size_t f = 0; f < want; ++f) {
      std::snprintf(name, sizeof name, "/src/f%04zu.rs", f);
      const auto n = static_cast<std::int64_t>(f);
      // Every entry is compared in full, as the values vary with the index: file 8 has time 8,
      // size 18 and 1 chunk. A row that got the values of its neighbour would show.
      ASSERT_EQ(r["files"][f].dump(),
                json({{"path", key + name}, {"mtime", n}, {"size", 10 + n}, {"chunks", n % 7}}).dump());
    }
  }
}

// The number is padded to three digits so that byte order is the same as numeric order: `h009`
// sorts before `h010`. The expected lists below rely on this.
std::string hub_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "h%03d", i);
  return b;
}

// Keeps the order of the reply, so a comparison with a sorted list also checks how the server
// sorted its edges.
std::vector<std::pair<std::string, std::string>> edge_pairs(const json& g) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : g["edges"]) out.emplace_back(e["source"], e["target"]);
  return out;
}

// The ids likewise stay in the order of the reply, which for nodes is the ranking.
std::vector<std::string> node_ids(const json& g) {
  std::vector<std::string> out;
  for (const auto& n : g["nodes"]) out.push_back(n["id"]);
  return out;
}

TEST_F(ViewsApiTest, GraphEdgeLimitAndNodeCutAtTheirExactBoundaries) {
  // One less than the 250 names at which the node side reports a cut. In the three edge cases the
  // flag can therefore only come from the number of edges.
  constexpr int kHubs = 249;
  // Distinct calls among 249 hubs, each stored twice: the edge limit counts grouped pairs.
  struct EdgeCase {
    int pairs;
    std::string repo;
    std::vector<std::pair<std::string, std::string>> all;
  };
  std::vector<EdgeCase> cases{{599, {}, {}}, {600, {}, {}}, {601, {}, {}}};
  const std::string tie_repo = (repos_.path() / "tie").string();
  json s = base_settings();
  s["repos"] = json::array({tie_repo});
  for (auto& c : cases) {
    c.repo = (repos_.path() / ("e" + std::to_string(c.pairs))).string();
    s["repos"].push_back(c.repo);
    // Each distance `d` links every hub to the one `d` places further on, wrapping round at the
    // end, which gives 249 new pairs. 601 pairs take distances 1 and 2 in full and 103 pairs of
    // distance 3. No pair repeats and no hub calls itself.
    for (int d = 1; static_cast<int>(c.all.size()) < c.pairs; ++d) {
      for (int i = 0; i < kHubs && static_cast<int>(c.all.size()) < c.pairs; ++i) {
        c.all.emplace_back(hub_name(i), hub_name((i + d) % kHubs));
      }
    }
    fill_repo(repo_key::normalize_repo_path(c.repo), [&](store::engine::Database& db) {
      std::vector<store::CallRow> calls;
      // Were the limit applied to stored rows, 599 pairs would already be 1198 rows and count as
      // cut.
      for (int twice = 0; twice < 2; ++twice) {
        for (const auto& [in, out] : c.all) calls.push_back(call(in, out));
      }
      ASSERT_TRUE(store::blocking::insert_call_rows(db, calls));
      std::vector<store::SymbolRow> syms;
      for (int i = 0; i < kHubs; ++i) syms.push_back(sym(hub_name(i)));
      ASSERT_TRUE(store::blocking::upsert_symbol_rows(db, syms));
    });
  }
  // 249 self-calling hubs of degree 4, then three callers of degree 1 compete for the 250th place:
  // the name first in byte order ("tie_A") takes it.
  fill_repo(repo_key::normalize_repo_path(tie_repo), [&](store::engine::Database& db) {
    std::vector<store::CallRow> calls;
    for (int i = 0; i < kHubs; ++i) {
      // A call to itself adds to a name's degree as caller and again as callee, so two of them
      // make 4.
      calls.push_back(call(hub_name(i), hub_name(i)));
      calls.push_back(call(hub_name(i), hub_name(i)));
    }
    std::vector<store::SymbolRow> syms;
    for (const std::string t : {"tie_b", "tie_a", "tie_A"}) {
      // The name of the called end is left empty, so `unknown` does not enter the ranking and each
      // of these callers has degree 1. That makes 252 names for 250 places.
      calls.push_back(store::CallRow{t, "unknown", 1, "f.rs", "f.rs", t, std::nullopt});
      syms.push_back(sym(t));
    }
    ASSERT_TRUE(store::blocking::insert_call_rows(db, calls));
    for (int i = 0; i < kHubs; ++i) syms.push_back(sym(hub_name(i)));
    ASSERT_TRUE(store::blocking::upsert_symbol_rows(db, syms));
  });
  write_settings(s);
  start();

  for (auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    json g = get_json(base_of(c.repo) + "/graph");
    ASSERT_TRUE(g.is_object());
    EXPECT_EQ(g["nodes"].size(), static_cast<std::size_t>(kHubs));
    auto want = c.all;
    // The limit takes the first 600 pairs in sorted order, so the expectation is sorted before it
    // is cut. Cutting first would keep the pairs that were generated first.
    std::sort(want.begin(), want.end());
    want.resize(std::min<std::size_t>(want.size(), 600));
    EXPECT_EQ(edge_pairs(g), want);
    EXPECT_EQ(g["truncated"], c.pairs >= 600);
  }

  json g = get_json(base_of(tie_repo) + "/graph");
  std::vector<std::string> want_ids;
  std::vector<std::pair<std::string, std::string>> want_edges;
  for (int i = 0; i < kHubs; ++i) {
    want_ids.push_back(hub_name(i));
    want_edges.emplace_back(hub_name(i), hub_name(i));
  }
  // Comes after all hubs although it is compared by name with its rivals only: degree is looked at
  // first, and 1 is less than 4.
  want_ids.push_back("tie_A");
  EXPECT_EQ(node_ids(g), want_ids);
  EXPECT_EQ(edge_pairs(g), want_edges);
  // There are only 249 edges, so here the flag comes from the node side alone.
  EXPECT_EQ(g["truncated"], true);
}

// The tables that hold rows of a file, with the columns that name it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& file_tables() {
  // Built once and returned by reference. Relation tables name a file at both ends, and ignoring a
  // file must take out a row that names it at either one. A new table with file rows has to be
  // added here, or the two helpers below will not look at it.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> tables{
      {"calls", {"in_file", "out_file"}},
      {"uses", {"in_file", "out_file"}},
      {"imports", {"in_file", "out_file"}},
      {"contains", {"in_file", "out_file"}},
      {"implements", {"in_file", "out_file"}},
      {"symbol", {"file"}},
      {"chunk", {"file"}},
      {"raw_edge", {"from_file"}},
      {"file_meta", {"path"}},
  };
  return tables;
}

// Every stored record of those tables, by table and key, as stored bytes.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

Snapshot snapshot(const store::engine::Database& db) {
  Snapshot out;
  for (const auto& [table, columns] : file_tables()) {
    // The entry is created even for a table without rows, so a later lookup by table name finds an
    // empty map instead of throwing.
    auto& rows = out[table];
    EXPECT_TRUE(db.scan_raw(table, [&](std::string_view k, std::string_view b) {
      // Key and value are copied as raw bytes and not decoded, so comparing two snapshots shows
      // any change in a row that was meant to stay.
      rows.emplace(std::string(k), std::string(b));
      return true;
    }));
  }
  return out;
}

// Keys, per table, of the records that name `path` exactly in one of the table's file columns.
std::map<std::string, std::set<std::string>> rows_naming(const store::engine::Database& db,
                                                         const std::string& path) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [table, columns] : file_tables()) {
    // Also created for a table without a match, so that the ignore test can notice a table in
    // which nothing names the path.
    auto& keys = out[table];
    EXPECT_TRUE(db.scan(table, [&](store::engine::Record&& r) {
      for (const auto& c : columns) {
        const auto* v = store::engine::find_field(r.fields, c);
        const auto* text = v ? v->get_if<std::string>() : nullptr;
        // Compares the whole text. `src//a.rs` is thus not a match for `src/a.rs`, although both
        // have the same relative form.
        if (text && *text == path) keys.insert(r.id.key);
      }
      return true;
    }));
  }
  return out;
}

// Inserts one relation row into any of the relation tables. Both ends always name the symbols `x`
// and `y`; what the callers vary, and what the tests look at, is the file at each end.
void relate(store::engine::Database& db, const std::string& table, const std::string& in_file,
            const std::string& out_file) {
  using namespace store::engine;
  Object o;
  o.emplace_back("in", RecordId{"symbol", "x"});
  o.emplace_back("out", RecordId{"symbol", "y"});
  o.emplace_back("in_file", in_file);
  o.emplace_back("out_file", out_file);
  std::vector<Record> rows;
  rows.push_back(Record{RecordId{table, {}}, std::move(o)});
  ASSERT_TRUE(db.insert(table, std::move(rows))) << table;
}

// The ignored-path list made unreadable: its stored record replaced by bytes that do not decode.
std::string corrupt_ignored_list(const fs::path& dir) {
  // Goes past the store and opens the folder with RocksDB itself, so it may be called only while
  // neither `fill` nor the binary has the database open.
  rocksdb::DB* raw = nullptr;
  EXPECT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir.string(), &raw).ok());
  if (raw == nullptr) return {};
  std::unique_ptr<rocksdb::DB> owned(raw);
  std::string found;
  // Declared after the owner of the database and so released before it, as RocksDB requires of
  // iterators.
  std::unique_ptr<rocksdb::Iterator> it(owned->NewIterator(rocksdb::ReadOptions()));
  // The zero byte is appended as a character, since a string literal would end there. It closes
  // the prefix, so keys that only continue the same letters are not visited.
  const std::string prefix = std::string("Rindex_meta") + '\0';
  // Keys are sorted, so all records with the prefix lie together: the loop starts at the first and
  // stops at the first key without it.
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    // The record is recognised by the name inside its stored value. Its key is returned at the end
    // so that the test can read the very same record again later.
    if (it->value().ToString().find("ignored_paths") != std::string::npos) found = it->key().ToString();
  }
  EXPECT_FALSE(found.empty());
  EXPECT_TRUE(owned->Put(rocksdb::WriteOptions(), found, "\xff\xfe").ok());
  return found;
}

// Reads one raw value back, under the same condition: nothing else may have the database open. If
// the open fails, the result is empty and the failure has been recorded.
std::string stored_bytes(const fs::path& dir, const std::string& key) {
  rocksdb::DB* raw = nullptr;
  EXPECT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir.string(), &raw).ok());
  if (raw == nullptr) return {};
  std::unique_ptr<rocksdb::DB> owned(raw);
  std::string out;
  EXPECT_TRUE(owned->Get(rocksdb::ReadOptions(), key, &out).ok());
  return out;
}

// If an unreadable list were taken for an empty one, the next change would store a new list and
// lose the entries. So not only the read but both changes must be refused, with the same error.
TEST_F(ViewsApiTest, UnreadableIgnoredListAnswers500AndIsNeverOverwritten) {
  const std::string file = key_ + "/src/a.rs";
  fill([&](store::engine::Database& db) {
    // The list has to be stored once, since there must be a record whose bytes can be replaced.
    ASSERT_TRUE(store::blocking::set_ignored_paths(db, {"kept", "src/b.rs"}));
    file_rows(db, key_, file, "a");
  });
  const fs::path dir = store::index_generation_dir(data_dir(), key_, 0);
  const std::string list_key = corrupt_ignored_list(dir);
  ASSERT_FALSE(list_key.empty());
  start();
  const std::string failed = R"({"error":"get ignored: get index_meta"})";
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/ignored-files", ""},
      {"POST", "/unignore-file", R"({"path":"kept"})"},
      {"POST", "/ignore-file", json({{"path", file}}).dump()},
  };
  // The ignore request is refused although the file is inside the repository and has rows, so the
  // list is read before a success can be reported.
  for (const auto& c : cases) {
    auto r = api(c.method, base() + c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, failed) << c.path;
  }
  // The bytes can be read only after the server has let go of the database, and after all three
  // requests, so a write by any one of them would show.
  proc_.reset();
  EXPECT_EQ(stored_bytes(dir, list_key), "\xff\xfe");
}

// Works on a database filled by real index runs instead of written rows. SetUp only prepares files
// and settings; a test calls `start` and then `run_index`, and may stop the binary to look into
// the database with `fill`.
class IndexedViewsTest : public ViewsApiTest {
 protected:
  // The base class goes first because `put` needs the repository folder. The settings it wrote are
  // replaced below with ones that carry a key and the address of the fake service.
  void SetUp() override {
    ViewsApiTest::SetUp();
    // `alpha` calls `beta` and `gamma`, and `beta` calls `gamma`. The next file calls into this
    // one and itself, and the Python functions call each other, so the graph has calls within a
    // file, between files and back to the caller.
    put("src/a.rs",
        "fn alpha() {\n    beta();\n    gamma();\n}\n\nfn beta() {\n    gamma();\n}\n\nfn gamma() {}\n");
    put("src/b.rs", "fn delta() {\n    alpha();\n    beta();\n    delta();\n}\n");
    put("lib.py", "def f():\n    return g()\n\n\ndef g():\n    return f()\n");
    put("README.md", "# app\n\nA small fixture.\n");
    json s = base_settings();
    s["repos"] = {repo_};
    s["embedding"]["api_keys"] = {"pa-test-key"};
    s["embedding"]["embed_concurrency"] = 2;
    s["embedding"]["voyage_base_url"] = voyage_.base_url() + "/v1";
    write_settings(s);
  }
  // Creates the folders on the way, and the file is closed when the function returns, so a run
  // started afterwards finds it complete.
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(repo_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Starts a run and waits until it has finished with a `last_indexed_at` no earlier run gave (a
  // restarted binary shows the last one again once it has read it back); returns the status.
  json run_index() {
    auto r = api("POST", base() + "/index");
    EXPECT_EQ(r.status, 202) << r.body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      json st = get_json(base() + "/status");
      // Ends the wait early, since a failed run would otherwise only show as a timeout. The
      // function returns a value, so it records the failure without the fatal macros, which need a
      // void function.
      if (st["state"] == "error") {
        ADD_FAILURE() << st.dump();
        return st;
      }
      // The time is put into the set only once the state is "idle" and a time is there, and
      // `second` is true only for one not seen before. The time of an earlier run, shown again
      // after a restart, therefore keeps the loop going.
      if (st["state"] == "idle" && st["last_indexed_at"].is_string() &&
          seen_runs_.insert(st["last_indexed_at"].get<std::string>()).second) {
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no run finished within 60 s";
    return json();
  }
  std::vector<std::string> listed_paths() {
    std::vector<std::string> out;
    // The reply is kept in a variable because the loop runs over a part of it; a temporary could
    // be gone before the first round.
    const json reply = get_json(base() + "/files");
    for (const auto& f : reply["files"]) out.push_back(f["path"]);
    return out;
  }

  fakes::FakeVoyage voyage_;
  // Belongs to the test and not to the server process, so it still knows the earlier runs after a
  // restart.
  std::set<std::string> seen_runs_;
};

// Accepts only the UTC form with `Z` and a fraction of 3, 6 or 9 digits or none, and drops the
// fraction. Any other text gives -1, which then fails the comparison with the start of the run.
// `timegm` reads the fields as UTC, so the machine's time zone has no influence.
std::time_t utc_seconds(const std::string& text) {
  static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.(\d{3}|\d{6}|\d{9}))?Z$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return timegm(&tm);
}

// An absent field and one that is not a string both give an empty optional. Callers that
// dereference the result directly rely on the field being there.
std::optional<std::string> text_of(const store::engine::Object& o, std::string_view name) {
  const auto* v = store::engine::find_field(o, name);
  const auto* s = v ? v->get_if<std::string>() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Absent fields and those of another type read as 0, so an expectation built from this cannot tell
// a stored 0 from a missing value.
std::int64_t int_of(const store::engine::Object& o, std::string_view name) {
  const auto* v = store::engine::find_field(o, name);
  const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
  return i ? *i : 0;
}

// Loads a whole table into memory in scan order, which is fine for the few files of this fixture.
// A failed scan is recorded and gives the rows read so far.
std::vector<store::engine::Record> records(const store::engine::Database& db, const std::string& table) {
  std::vector<store::engine::Record> out;
  EXPECT_TRUE(db.scan(table, [&](store::engine::Record&& r) {
    out.push_back(std::move(r));
    return true;
  }));
  return out;
}

// The replies the view endpoints owe for the database's contents, worked out from every row.
json expected_files(const store::engine::Database& db, const std::string& key) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> rows;
  for (const auto& r : records(db, "file_meta")) {
    // A row without a `repo` is unequal to every key and is skipped as well.
    if (text_of(r.fields, "repo") != key) continue;
    rows.emplace_back(*text_of(r.fields, "path"), int_of(r.fields, "mtime"), int_of(r.fields, "size"),
                      std::max<std::int64_t>(0, int_of(r.fields, "chunk_count")));
  }
  // The path is the first member of the tuple, so it decides the order.
  std::sort(rows.begin(), rows.end());
  json files = json::array();
  for (const auto& [p, m, sz, c] : rows)
    files.push_back({{"path", p}, {"mtime", m}, {"size", sz}, {"chunks", c}});
  return json({{"files", files}, {"truncated", rows.size() >= 2000}});
}

json expected_chunks(const store::engine::Database& db, const std::string& file) {
  std::vector<store::engine::Record> rows;
  for (auto& r : records(db, "chunk")) {
    if (text_of(r.fields, "file") == file) rows.push_back(std::move(r));
  }
  // Chunks that start on the same line keep their order from the scan, because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return int_of(a.fields, "line_start") < int_of(b.fields, "line_start");
  });
  json chunks = json::array();
  for (const auto& r : rows) {
    // A chunk without an embedding field counts as dimension 0, the same as one with an empty
    // vector.
    std::size_t dim = 0;
    if (const auto* emb = store::engine::find_field(r.fields, "embedding")) {
      auto values = store::deserialize_embedding(*emb);
      EXPECT_TRUE(values.has_value());
      if (values) dim = values->size();
    }
    json symbol = nullptr;
    if (auto ref = text_of(r.fields, "symbol_ref")) {
      const std::string head = "symbol:⟨", tail = "⟩";
      // The length is checked so that the subtraction below cannot go under zero. A reference
      // without these brackets leaves the symbol null.
      if (ref->starts_with(head) && ref->ends_with(tail) && ref->size() >= head.size() + tail.size()) {
        const std::string x = ref->substr(head.size(), ref->size() - head.size() - tail.size());
        // Takes what follows the last `::`, so `src/a.rs::alpha` gives `alpha`, and a name without
        // it is used whole.
        const auto cut = x.rfind("::");
        symbol = cut == std::string::npos ? x : x.substr(cut + 2);
      }
    }
    chunks.push_back({{"line_start", int_of(r.fields, "line_start")},
                      {"line_end", int_of(r.fields, "line_end")},
                      {"content", *text_of(r.fields, "content")},
                      {"embedding_dim", dim},
                      {"symbol", symbol}});
    if (chunks.size() == 500) break;
  }
  return json({{"file", file}, {"chunks", chunks}});
}

// Works the graph out again in memory: count the calls at each name, keep the highest 250, turn
// those with a symbol record into nodes, then group the calls between them into sorted pairs. It
// reads every row, so it serves as a second opinion on the endpoint.
json expected_graph(const store::engine::Database& db) {
  std::map<std::string, std::int64_t> degree;
  const auto calls = records(db, "calls");
  for (const auto& r : calls) {
    for (const char* end : {"in_name", "out_name"}) {
      // Both ends of a call count, so a function that calls itself gains 2 from a single row.
      if (auto n = text_of(r.fields, end)) ++degree[*n];
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> ranked(degree.begin(), degree.end());
  // The map hands the names over in byte order and the sort is stable, so names of equal degree
  // stay in that order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 250) ranked.resize(250);
  json nodes = json::array();
  std::set<std::string> ids, hubs;
  for (const auto& [name, d] : ranked) {
    hubs.insert(name);
    auto rec = db.get(store::engine::RecordId{"symbol", name});
    EXPECT_TRUE(rec.has_value());
    // A failed read and a missing record both give no node, but only the failed read has been
    // recorded as an error. The name stays among the hubs either way.
    if (!rec || !*rec) continue;
    const std::string id = store::strip_id_brackets(name);
    // Different stored names can become the same id once their brackets are gone; only the one
    // ranked higher becomes a node.
    if (!ids.insert(id).second) continue;
    const auto& o = **rec;
    nodes.push_back({{"id", id},
                     {"name", *text_of(o, "name")},
                     {"kind", *text_of(o, "kind")},
                     {"file", *text_of(o, "file")},
                     {"line_start", int_of(o, "line_start")},
                     {"line_end", int_of(o, "line_end")}});
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& r : calls) {
    auto in = text_of(r.fields, "in_name"), out = text_of(r.fields, "out_name");
    if (in && out && hubs.contains(*in) && hubs.contains(*out)) pairs.emplace(*in, *out);
  }
  json edges = json::array();
  std::size_t kept = 0;
  for (const auto& [in, out] : pairs) {
    // Counts every pair of hubs, also those left out on the next line because an end has no node.
    // The limit is thus used up by pairs, and fewer than 600 edges may remain.
    if (++kept > 600) break;
    if (ids.contains(in) && ids.contains(out)) edges.push_back({{"source", in}, {"target", out}});
  }
  return json(
      {{"nodes", nodes}, {"edges", edges}, {"truncated", pairs.size() >= 600 || ranked.size() >= 250}});
}

TEST_F(IndexedViewsTest, RealRunStatisticsAndViewsMatchTheDatabase) {
  start();
  // The clock is read before and after the run. Both readings and the parsed time are in seconds,
  // and the comparisons include equality, so a run within a single second passes.
  const auto t0 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  json status = run_index();
  const auto t1 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_TRUE(status.is_object());
  json stats = get_json(base() + "/index-stats");
  const std::string at =
      stats["last_indexed_at"].is_string() ? stats["last_indexed_at"].get<std::string>() : "";
  EXPECT_EQ(stats["last_indexed_at"], status["last_indexed_at"]);
  const std::time_t secs = utc_seconds(at);
  EXPECT_GE(secs, t0) << at;
  EXPECT_LE(secs, t1) << at;
  EXPECT_EQ(stats["status"], "idle");
  EXPECT_EQ(stats["embedding_model"], "voyage-code-3");
  EXPECT_EQ(stats["embedding_dim"], 4);  // the fake service's vectors
  const fs::path dir = store::index_generation_dir(data_dir(), key_, 0);
  EXPECT_EQ(stats["db_path"], dir.string());

  // All replies are collected while the server is up and compared once it is down, because the
  // database cannot be open on both sides at the same time.
  json files = get_json(base() + "/files");
  json graph = get_json(base() + "/graph");
  std::map<std::string, json> chunks;
  for (const auto& f : files["files"]) {
    const std::string p = f["path"];
    chunks[p] = get_json(base() + "/chunks?file=" + pct(p));
  }
  proc_.reset();

  fill([&](store::engine::Database& db) {
    EXPECT_EQ(stats["files"], records(db, "file_meta").size());
    EXPECT_EQ(stats["chunks"], records(db, "chunk").size());
    EXPECT_EQ(stats["symbols"], records(db, "symbol").size());
    // The expectations are computed from the stored rows and not written out, so this test does
    // not depend on how the chunker divides the files.
    EXPECT_EQ(files, expected_files(db, key_));
    for (const auto& [p, reply] : chunks) EXPECT_EQ(reply, expected_chunks(db, p)) << p;
    EXPECT_EQ(graph, expected_graph(db));
  });
  // Not vacuous: the run stored the source files, their chunks and the calls among them.
  std::set<std::string> listed;
  for (const auto& f : files["files"]) listed.insert(f["path"]);
  for (const char* rel : {"/src/a.rs", "/src/b.rs", "/lib.py"})
    EXPECT_TRUE(listed.contains(key_ + rel)) << rel;
  EXPECT_FALSE(chunks[key_ + "/src/a.rs"]["chunks"].empty());
  // Two empty graphs would also be equal above, hence the lower bounds.
  EXPECT_GE(graph["nodes"].size(), 3u);
  EXPECT_GE(graph["edges"].size(), 2u);

  // After a restart the time comes from the index itself, once start-up has seeded the status.
  start();
  const json seeded = wait_status(repo_, [&](const json& st) { return st["indexed_files"] == stats["files"]; });
  ASSERT_EQ(seeded["indexed_files"], stats["files"]);
  json again = get_json(base() + "/index-stats");
  EXPECT_EQ(again["last_indexed_at"], stats["last_indexed_at"]);
  EXPECT_EQ(again["files"], stats["files"]);
}

TEST_F(IndexedViewsTest, IgnoreTakesOutThatExactPathAndUnignoredFileReturnsWithALaterRun) {
  start();
  run_index();
  proc_.reset();
  const std::string a = key_ + "/src/a.rs", b = key_ + "/src/b.rs", py = key_ + "/lib.py";
  const std::string variant = key_ + "/src//a.rs";  // the same relative form, another stored text
  Snapshot before;
  std::map<std::string, std::set<std::string>> of_a;
  fill([&](store::engine::Database& db) {
    // Rows no source file of the fixture produces: every relation kind with either end in the file,
    // and the rows of the variant text.
    for (const char* table : {"uses", "imports", "contains", "implements"}) {
      // Of the five rows in each table, the first three name `a` at one end or both and have to
      // go. The other two, between `b` and the Python file and from the variant to `b`, have to
      // stay.
      relate(db, table, a, b);
      relate(db, table, b, a);
      relate(db, table, a, a);
      relate(db, table, b, py);
      relate(db, table, variant, b);
    }
    // Here only the called end lies in `a`, so the row goes only if that column is looked at too.
    ASSERT_TRUE(store::blocking::insert_call_rows(db, {store::CallRow{"d", "al", 2, b, a, "d", "al"}}));
    store::RawEdgeRecord raw;
    raw.from_file = a;
    raw.from_name = raw.from_fqn = "alpha";
    raw.to_name = "zeta";
    ASSERT_TRUE(store::blocking::insert_raw_edge_rows(db, {raw}));
    file_rows(db, key_, variant, "v");
    // Both are taken in the same opening, after the last insert. The table that holds the ignore
    // list is not among those recorded, so storing the new entry does not disturb the comparison.
    before = snapshot(db);
    of_a = rows_naming(db, a);
    for (const auto& [table, keys] : of_a) {
      // Without a row to delete and another to keep in each table, the comparison after the ignore
      // would pass for a table that was never touched or was emptied.
      EXPECT_FALSE(keys.empty()) << table;
      EXPECT_GT(before[table].size(), keys.size()) << table;  // other rows remain to be kept
    }
  });
  start();
  auto r = api("POST", base() + "/ignore-file", json({{"path", a}}).dump());
  EXPECT_EQ(r.body, R"({"status":"ok","ignored":"src/a.rs"})");
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":["src/a.rs"]})");
  auto listed = listed_paths();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), variant), 1);
  EXPECT_EQ(get_json(base() + "/chunks?file=" + pct(a))["chunks"], json::array());
  const json graph = get_json(base() + "/graph");
  ASSERT_FALSE(graph["nodes"].empty());
  // The variant has rows in the graph as well, so nodes are checked for the exact path and not for
  // a similar one.
  for (const auto& n : graph["nodes"]) EXPECT_NE(n["file"], a) << n.dump();
  proc_.reset();
  fill([&](store::engine::Database& db) {
    // What must remain is computed as the old state without the rows that named the file.
    // Comparing whole tables then finds rows left over, rows wrongly deleted and rows altered.
    Snapshot want = before;
    for (const auto& [table, keys] : of_a) {
      for (const auto& k : keys) want[table].erase(k);
    }
    const Snapshot after = snapshot(db);
    for (const auto& [table, rows] : want) EXPECT_EQ(after.at(table), rows) << table;
  });

  // A later run skips the ignored file; unignoring alone brings nothing back; the next run does.
  start();
  run_index();
  listed = listed_paths();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 0);
  // The other file is still listed, so the run did do its work and left out only the ignored one.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), b), 1);
  EXPECT_EQ(api("POST", base() + "/unignore-file", R"({"path":"src/a.rs"})").body, R"({"status":"ok"})");
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":[]})");
  listed = listed_paths();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 0);
  run_index();
  listed = listed_paths();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 1);
  EXPECT_FALSE(get_json(base() + "/chunks?file=" + pct(a))["chunks"].empty());
}

TEST_F(IndexedViewsTest, IgnoreWaitsForARunningIndexRunOfItsRepository) {
  // The run's embedding requests are answered after a pause, so the run is still going when the
  // ignore request arrives.
  for (int i = 0; i < 4; ++i) {
    fakes::FakeVoyage::Script slow;
    slow.delay = std::chrono::milliseconds(1500);
    voyage_.push(slow);
  }
  start();
  const std::string a = key_ + "/src/a.rs";
  ASSERT_EQ(api("POST", base() + "/index").status, 202);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the state in which the ignore request is meant to arrive, for at most 20 s. The
  // assertion after the loop fails the test if the run never got there, as the rest would then
  // prove nothing.
  while (get_json(base() + "/status")["state"] != "indexing" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(get_json(base() + "/status")["state"], "indexing");
  // This request returns only after the run has ended; it is not turned away because the
  // repository is busy. That is why the status can be read right afterwards without polling.
  auto r = api("POST", base() + "/ignore-file", json({{"path", a}}).dump());
  EXPECT_EQ(r.body, R"({"status":"ok","ignored":"src/a.rs"})");
  // The run had ended before the ignore went ahead: its rows of the file are gone again.
  json st = get_json(base() + "/status");
  EXPECT_EQ(st["state"], "idle") << st.dump();
  EXPECT_TRUE(st["last_indexed_at"].is_string()) << st.dump();
  auto listed = listed_paths();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 0);
  // The run was allowed to finish and was not cancelled for the sake of the ignore: the other file
  // is in the index.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), key_ + "/src/b.rs"), 1);
}

}  // namespace
}  // namespace orvane::testing
