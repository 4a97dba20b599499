// The real orvaned over HTTP: index statistics, the file list, the chunks of a file and the call
// graph, read from a repository database filled through the store's own writes before start-up.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/repo_key.h"
#include "platform/runtime.h"
#include "store/db.h"
#include "store/index_dirs.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/testing/db_access.h"
#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string b64url(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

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

class ViewsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    repo_ = (repos_.path() / "app").string();
    fs::create_directories(repo_);
    key_ = repo_key::normalize_repo_path(repo_);
    json s = base_settings();
    s["repos"] = {repo_};
    write_settings(s);
  }

  // Opens the repository's generation-0 database (creating it with its schema), runs `fill` on it
  // and closes it again, so that the binary opens it afterwards.
  void fill(const std::function<void(store::engine::Database&)>& f) {
    platform::Runtime rt(2, 2);
    store::DbHandle db;
    auto dir = data_dir();
    auto key = key_;
    rt.block_on([](fs::path d, std::string k, store::DbHandle* out) -> platform::Task<void> {
      auto t = store::open_db(d, k, 0);
      auto r = co_await std::move(t);
      if (r) *out = std::move(*r);
    }(dir, key, &db));
    ASSERT_TRUE(db);
    f(*db);
  }

  json get_json(const std::string& target, int want_status = 200) {
    auto r = api("GET", target);
    EXPECT_EQ(r.status, want_status) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string base() const { return "/api/repos/" + b64url(repo_); }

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
  start();
  const fs::path dir = store::index_generation_dir(data_dir(), key_, 0);
  json stats = get_json(base() + "/index-stats");
  EXPECT_EQ(stats.dump(), json({{"repo", key_},
                                {"files", 0},
                                {"chunks", 0},
                                {"symbols", 0},
                                {"embedding_model", "voyage-code-3"},
                                {"embedding_dim", nullptr},
                                {"db_path", dir.string()},
                                {"status", "not_indexed"},
                                {"last_indexed_at", nullptr}})
                              .dump());
  EXPECT_EQ(get_json(base() + "/files").dump(), R"({"files":[],"truncated":false})");
  EXPECT_EQ(get_json(base() + "/graph").dump(), R"({"nodes":[],"edges":[],"truncated":false})");
  EXPECT_EQ(get_json(base() + "/chunks?file=" + pct(key_ + "/a.rs")).dump(),
            json({{"file", key_ + "/a.rs"}, {"chunks", json::array()}}).dump());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ViewsApiTest, StatisticsCountTheStoredRows) {
  fill([&](store::engine::Database& db) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/f" + std::to_string(i), 1, 2, key_, 1, 0}));
    }
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {"/elsewhere/x", 1, 2, "/elsewhere", 1, 0}));
    ASSERT_TRUE(
        store::blocking::insert_chunk_rows(db, {chunk(key_ + "/f0", 1, 1024), chunk(key_ + "/f1", 1, 1024)}));
    ASSERT_TRUE(
        store::blocking::upsert_symbol_rows(db, {{"a", "a", "function", key_ + "/f0", 1, 2, {}, {}}}));
  });
  start();
  json stats = get_json(base() + "/index-stats");
  EXPECT_EQ(stats["files"], 3);  // the row of another repository is not counted
  EXPECT_EQ(stats["chunks"], 2);
  EXPECT_EQ(stats["symbols"], 1);
  EXPECT_EQ(stats["embedding_dim"], 1024);
  EXPECT_NE(stats["status"], "not_indexed");
}

TEST_F(ViewsApiTest, FileListCapsAtTwoThousandAndFiltersLiterally) {
  fill([&](store::engine::Database& db) {
    char name[64];
    for (int i = 0; i < 1999; ++i) {
      std::snprintf(name, sizeof name, "/one/f%04d.rs", i);
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + name, i, 10, key_, -3, 0}));
    }
    for (int i = 0; i < 2000; ++i) {
      std::snprintf(name, sizeof name, "/two/f%04d.rs", i);
      ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + name, i, 10, key_, 4, 0}));
    }
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/pct/100%_Done.rs", 7, 8, key_, 9, 0}));
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {key_ + "/pct/100xydone.rs", 7, 8, key_, 9, 0}));
    ASSERT_TRUE(store::blocking::upsert_file_meta(db, {"/elsewhere/one/f.rs", 1, 2, "/elsewhere", 1, 0}));
  });
  start();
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
    if (c.count > 0) EXPECT_EQ(r["files"][0]["path"], c.first) << c.query;
  }
  json all = get_json(base() + "/files");
  for (std::size_t i = 1; i < all["files"].size(); ++i) {
    ASSERT_LT(all["files"][i - 1]["path"].get<std::string>(), all["files"][i]["path"].get<std::string>());
  }
  EXPECT_EQ(all["files"][0].dump(),
            json({{"path", key_ + "/one/f0000.rs"}, {"mtime", 0}, {"size", 10}, {"chunks", 0}})
                .dump());  // a negative chunk count reads as 0
  EXPECT_EQ(all["files"][1998]["path"], key_ + "/one/f1998.rs");
  EXPECT_EQ(all["files"][1999]["path"], key_ + "/pct/100%_Done.rs");
}

TEST_F(ViewsApiTest, ChunksGiveTheLowestFiveHundredInOrderAndRefuseOutsidePaths) {
  const std::string file = key_ + "/src/big.rs";
  fill([&](store::engine::Database& db) {
    std::vector<store::ChunkRecord> rows;
    for (int i = 600; i >= 1; --i) rows.push_back(chunk(file, static_cast<std::uint64_t>(i) * 3, 4));
    rows.push_back(chunk(key_ + "/src/sym.rs", 1, 0, "symbol:⟨src/sym.rs::Parser::parse⟩"));
    rows.push_back(chunk(key_ + "/src/sym.rs", 5, 1024, "symbol:⟨main⟩"));
    ASSERT_TRUE(store::blocking::insert_chunk_rows(db, std::move(rows)));
  });
  start();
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
  auto missing = api("GET", base() + "/chunks");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `file`");
  auto twice = api("GET", base() + "/chunks?file=a&file=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `file`");
}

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
    TearDown();
    proc_.reset();
    fs::remove_all(data_dir() / "rocksdb");
    fill([&](store::engine::Database& db) {
      std::vector<store::CallRow> calls;
      // Pairs (n0→n1), (n2→n3), ... plus one self-call when the count is odd.
      for (int i = 0; i + 1 < names; i += 2)
        calls.push_back(call("n" + std::to_string(i), "n" + std::to_string(i + 1)));
      if (names % 2 == 1)
        calls.push_back(call("n" + std::to_string(names - 1), "n" + std::to_string(names - 1)));
      ASSERT_TRUE(store::blocking::insert_call_rows(db, calls));
    });
    start();
    json g = get_json(base() + "/graph");
    EXPECT_EQ(g["nodes"].size(), 0u);  // no symbol records
    EXPECT_EQ(g["truncated"], names >= 250);
  }
}

// The rows each file-bound table holds for `file`.
std::vector<std::size_t> rows_of(store::engine::Database& db, const std::string& file) {
  using store::engine::Value;
  std::vector<std::size_t> out;
  for (auto [table, field] : {std::pair{"chunk", "file"},
                              {"symbol", "file"},
                              {"calls", "in_file"},
                              {"raw_edge", "from_file"},
                              {"file_meta", "path"}}) {
    auto r = db.select_eq(table, field, Value(file));
    out.push_back(r ? r->size() : 999);
  }
  return out;
}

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
  const std::string a = key_ + "/src/a.rs", variant = key_ + "//src/./a.rs", b = key_ + "/src/b.rs";
  fill([&](store::engine::Database& db) {
    file_rows(db, key_, a, "a");
    file_rows(db, key_, variant, "v");
    file_rows(db, key_, b, "b");
  });
  start();
  const std::string ok_a = R"({"status":"ok","ignored":"src/a.rs"})";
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
  EXPECT_EQ(api("GET", base() + "/ignored-files").body, R"({"paths":["src/a.rs","src/dir"]})");
  // A repository that is not configured is refused, and nothing is opened for it.
  const std::string unknown = "/api/repos/" + b64url((repos_.path() / "other").string());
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
  proc_.reset();
  fill([&](store::engine::Database& db) {
    EXPECT_EQ(rows_of(db, a), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(rows_of(db, variant), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(rows_of(db, b), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
  });
}

TEST_F(ViewsApiTest, CachePurgeRemovesBinEntriesByAgeAndFollowsNoLink) {
  const fs::path cache = repos_.path() / "cache";
  const fs::path outside = repos_.path() / "outside";
  fs::create_directories(cache / "voyage-code-3" / "ab");
  fs::create_directories(outside);
  json s = base_settings();
  s["repos"] = {repo_};
  s["embeddings_dir"] = cache.string();
  write_settings(s);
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
  fs::create_directory_symlink(outside, cache / "link");
  start();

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
  EXPECT_TRUE(fs::exists(old_bin));

  auto aged = api("DELETE", "/api/embedding-cache?older_than=30d");
  EXPECT_EQ(aged.status, 200);
  EXPECT_EQ(aged.body, R"({"deleted":1,"errors":0})");
  EXPECT_FALSE(fs::exists(old_bin));
  EXPECT_TRUE(fs::exists(new_bin));

  auto all = api("DELETE", "/api/embedding-cache?older_than=all");
  EXPECT_EQ(all.body, R"({"deleted":1,"errors":0})");
  EXPECT_FALSE(fs::exists(new_bin));
  EXPECT_TRUE(fs::exists(old_tmp));              // not a cache entry
  EXPECT_TRUE(fs::exists(outside / "far.bin"));  // behind a link: never followed

  EXPECT_EQ(api("DELETE", "/api/embedding-cache").body, R"({"deleted":0,"errors":0})");
  fs::remove_all(cache);
  EXPECT_EQ(api("DELETE", "/api/embedding-cache").body, R"({"deleted":0,"errors":0})");
}

}  // namespace
}  // namespace orvane::testing
