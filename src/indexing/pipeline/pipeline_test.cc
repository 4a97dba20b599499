#include "indexing/pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/base.h"
#include "platform/runtime_test_util.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/runtime_fixture.h"
#include "store/testing/temp_dir.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::indexing {
namespace {

namespace fs = std::filesystem;
using fakes::FakeVoyage;
using platform::Task;

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  struct utimbuf t {
    static_cast<time_t>(secs), static_cast<time_t>(secs)
  };
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

// ---------------------------------------------------------------- configuration and errors

TEST(IndexPipelineConfig, BuildersAndDefaults) {
  auto p = IndexPipeline::make("/r", nullptr, 0, nullptr);
  EXPECT_EQ(p.concurrency, 1u);
  EXPECT_TRUE(p.custom_extensions.empty() && p.ignore_filenames.empty() && p.ignored_paths.empty());
  p = std::move(p)
          .with_custom_extensions({".foo"})
          .with_ignore_filenames({"a.txt", "a.txt"})
          .with_ignored_paths({"x", "y", "x"});
  EXPECT_EQ(p.custom_extensions, std::vector<std::string>{".foo"});
  EXPECT_EQ(p.ignore_filenames.size(), 1u);
  EXPECT_EQ(p.ignored_paths.size(), 2u);
  EXPECT_EQ(IndexPipeline::make("/r", nullptr, 6, nullptr).concurrency, 6u);
}

TEST(PipelineErrors, KindsSurviveLabelsAndDisplay) {
  struct Case {
    Error error;
    std::optional<PipelineErrorKind> kind;
    std::string message;
    std::string full;
  } cases[] = {
      {cancelled_error(), PipelineErrorKind::Cancelled, "", "indexing cancelled"},
      {embedding_failed_error("embed failed for a.rs: 500"), PipelineErrorKind::EmbeddingFailed,
       "embed failed for a.rs: 500", "embedding failed: embed failed for a.rs: 500"},
      {Error::labelled("full rebuild", embedding_failed_error("boom")), PipelineErrorKind::EmbeddingFailed,
       "boom", "full rebuild: embedding failed: boom"},
      {Error::labelled("incremental", cancelled_error()), PipelineErrorKind::Cancelled, "",
       "incremental: indexing cancelled"},
      {Error("embedding failed: looks alike"), std::nullopt, "", "embedding failed: looks alike"},
  };
  for (const auto& c : cases) {
    auto got = pipeline_error_of(c.error);
    EXPECT_EQ(c.error.full(), c.full);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.full;
    if (got) {
      EXPECT_EQ(got->kind, *c.kind);
      EXPECT_EQ(got->message, c.message);
    }
  }
}

// ---------------------------------------------------------------- change detection

TEST(ChangeDetection, Table) {
  store::testing::TempDir dir;
  const auto root = dir.path();
  auto path = [&](const char* n) { return (root / n).string(); };
  for (const char* n :
       {"same.rs", "touched.rs", "grown.rs", "old_chunker.rs", "zero_chunker.rs", "new.rs", "Case.rs"}) {
    write_file(root / n, "fn a() {}\n");
    set_mtime(root / n, 1'700'000'000);
  }
  set_mtime(root / "touched.rs", 1'700'000'100);
  write_file(root / "grown.rs", "fn a() {}\n// more\n");
  set_mtime(root / "grown.rs", 1'700'000'000);
  fs::create_symlink(root / "nowhere", root / "dangling.rs");

  StoredStamps stored;
  const StoredStamp base{1'700'000'000, 10, parsing::CHUNKER_VERSION};
  for (const char* n :
       {"same.rs", "touched.rs", "grown.rs", "dangling.rs", "vanished.rs", "gone.rs", "case.rs"}) {
    stored[path(n)] = base;
  }
  stored[path("old_chunker.rs")] = StoredStamp{base.mtime, base.size, 1};
  stored[path("zero_chunker.rs")] = StoredStamp{base.mtime, base.size, 0};

  const std::vector<std::string> walked = {path("same.rs"),        path("touched.rs"),      path("grown.rs"),
                                           path("old_chunker.rs"), path("zero_chunker.rs"), path("new.rs"),
                                           path("dangling.rs"),    path("vanished.rs"),     path("Case.rs")};
  auto changes = detect_changes(walked, stored, parsing::CHUNKER_VERSION);
  const std::vector<FileChange> head = {
      {path("touched.rs"), ChangeKind::Modified},     {path("grown.rs"), ChangeKind::Modified},
      {path("old_chunker.rs"), ChangeKind::Modified}, {path("zero_chunker.rs"), ChangeKind::Modified},
      {path("new.rs"), ChangeKind::Created},          {path("Case.rs"), ChangeKind::Created}};
  ASSERT_GE(changes.size(), head.size());
  EXPECT_EQ(std::vector<FileChange>(changes.begin(), changes.begin() + head.size()), head);
  // Removed entries come last, in no set order; unreadable and vanished walked files are neither.
  std::set<std::string> removed;
  for (std::size_t i = head.size(); i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].kind, ChangeKind::Removed);
    removed.insert(changes[i].path);
  }
  EXPECT_EQ(removed, (std::set<std::string>{path("gone.rs"), path("case.rs")}));

  // No stored stamps: every readable walked file is created, nothing removed.
  auto fresh = detect_changes(walked, {}, parsing::CHUNKER_VERSION);
  EXPECT_EQ(fresh.size(), 7u);
  for (const auto& c : fresh) EXPECT_EQ(c.kind, ChangeKind::Created) << c.path;

  auto stamp = stat_file(path("grown.rs"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (FileStamp{path("grown.rs"), 1'700'000'000, 18}));
  EXPECT_FALSE(stat_file(path("dangling.rs")));
}

TEST(ChangeDetection, WalkAndFilterComparesTheWalkWithTheStoredRows) {
  store::testing::TempDir dir;
  const auto root = dir.path().string();
  write_file(dir.path() / "keep.py", "x = 1\n");
  write_file(dir.path() / "edited.py", "x = 2\n");
  write_file(dir.path() / "skip_me.py", "x = 3\n");
  write_file(dir.path() / "notes.bin", "not indexable");
  const auto keep = stat_file((dir.path() / "keep.py").string());
  ASSERT_TRUE(keep);
  StoredStamps stored;
  stored[keep->path] = StoredStamp{keep->mtime, keep->size, parsing::CHUNKER_VERSION};
  stored[(dir.path() / "edited.py").string()] = StoredStamp{keep->mtime, 99, parsing::CHUNKER_VERSION};
  stored[(dir.path() / "skip_me.py").string()] =
      StoredStamp{keep->mtime, keep->size, parsing::CHUNKER_VERSION};
  auto changes = walk_and_filter(root, {}, {"skip_me.py"}, {}, stored).value();
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(changes, (std::vector<FileChange>{{(dir.path() / "edited.py").string(), ChangeKind::Modified},
                                              {(dir.path() / "skip_me.py").string(), ChangeKind::Removed}}));
  // A root that cannot be walked removes nothing: the walk fails.
  auto missing = walk_and_filter((dir.path() / "missing").string(), {}, {}, {}, stored);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find(ROOT_NOT_ACCESSIBLE), std::string::npos) << missing.error().full();
}

TEST(ChangeDetection, StoredStampsTakeTheLaterRowOfAPath) {
  auto s = stored_stamps_from({store::FileMeta{"a", 1, 2, "r", 3, 2}, store::FileMeta{"a", 5, 6, "r", 3, 0}});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s["a"].mtime, 5u);
  EXPECT_EQ(s["a"].chunker_version, 0u);
}

// ---------------------------------------------------------------- file preparation

TEST(PrepareFile, Table) {
  store::testing::TempDir dir;
  const auto root = dir.path() / "repo";
  write_file(root / "empty.py", "");
  write_file(root / "nul_end.py", std::string("def f():\n    pass\n") + '\0');
  write_file(root / "latin1.py", "s = '\xE9'\n");
  write_file(root / "ok.py", "def f():\n    g()\n\ndef g():\n    pass\n");
  write_file(dir.path() / "settings.json", "{\"k\": 1}\n");
  fs::create_symlink(dir.path() / "settings.json", root / "keys.py");
  fs::create_symlink(root / "ok.py", root / "inside.py");
  write_file(root / "real" / "c.py", "def c():\n    pass\n");
  fs::create_directory_symlink(root / "real", root / "linked");
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0);
  fs::create_directories(root / "dir.py");
  // No size limit applies to the files of a run: a file far over the detectors' limit is indexed.
  std::string big;
  while (big.size() <= platform::REPO_FILE_PROBE_LIMIT) big += "x = 1\n";
  write_file(root / "big.py", big);
  auto registry = frameworks::new_framework_registry();
  const platform::RepoFileReader reader(preparation_reader_options(root.string()));

  struct Case {
    const char* name;
    std::string reason_prefix;  // empty: prepared
  } cases[] = {{"empty.py", ""},
               {"nul_end.py", "binary file (contains null byte)"},
               {"latin1.py", "read error: stream did not contain valid UTF-8"},
               {"missing.py", "read error: No such file or directory"},
               {"ok.py", ""},
               {"big.py", ""},
               {"keys.py", "read error: a link, not followed"},
               {"inside.py", "read error: a link, not followed"},
               {"linked/c.py", "read error: a link, not followed"},
               {"pipe.py", "read error: not a regular file"},
               {"dir.py", "read error: not a regular file"},
               {"../outside.py", "read error: outside the repository"}};
  for (const auto& c : cases) {
    auto got = prepare_file((root / c.name).string(), registry, reader);
    if (c.reason_prefix.empty()) {
      ASSERT_TRUE(std::holds_alternative<Prepared>(got)) << c.name << ": " << std::get<Skipped>(got).reason;
    } else {
      ASSERT_TRUE(std::holds_alternative<Skipped>(got)) << c.name;
      EXPECT_TRUE(std::get<Skipped>(got).reason.starts_with(c.reason_prefix))
          << std::get<Skipped>(got).reason;
    }
  }
  auto empty = std::get<Prepared>(prepare_file((root / "empty.py").string(), registry, reader));
  EXPECT_EQ(empty.size, 0u);
  auto ok = std::get<Prepared>(prepare_file((root / "ok.py").string(), registry, reader));
  auto parsed = parsing::parse_file((root / "ok.py").string(), "def f():\n    g()\n\ndef g():\n    pass\n");
  EXPECT_EQ(ok.symbols, parsed.symbols);
  EXPECT_EQ(ok.chunks, parsed.chunks);
  ASSERT_EQ(ok.raw_edges.size(), 1u);
  EXPECT_EQ(ok.raw_edges[0].to_name, "g");
  EXPECT_EQ(ok.raw_edges[0].from_fqn, (root / "ok.py").string() + "::f");
  EXPECT_EQ(ok.raw_edges[0].kind, "calls");
  EXPECT_EQ(ok.size, fs::file_size(root / "ok.py"));
}

// The manifest search walks by the walk's own rules: pruned, hidden and ignored folders are not
// entered, ignored names and paths and links are skipped; manifests without an indexed extension
// (go.mod) are found too.
TEST(ManifestSearch, FollowsTheWalksRules) {
  store::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / ".git");
  write_file(root / ".gitignore", "generated/\n");
  write_file(root / "tools" / ".ignore", "local/\n");
  const std::vector<std::string> found = {"package.json", "app/go.mod", "svc/pom.xml", "web/settings.py",
                                          "Build/build.gradle"};
  const std::vector<std::string> hidden = {
      "target/package.json", "build/go.mod",           "dist/pom.xml",
      "vendor/x/go.mod",     "__pycache__/manage.py",  "node_modules/react/package.json",
      ".cache/package.json", "generated/package.json", "tools/local/go.mod",
      "skip/package.json",   "site/manage.py",         "app/package.json.bak"};
  for (const auto& f : found) write_file(root / f, "{}");
  for (const auto& f : hidden) write_file(root / f, "{}");
  write_file(dir.path() / "outside" / "package.json", "{}");
  fs::create_directory_symlink(dir.path() / "outside", root / "linked");
  fs::create_symlink(dir.path() / "outside" / "package.json", root / "svc" / "package.json");
  auto pipeline = IndexPipeline::make(root.string(), nullptr, 1, nullptr)
                      .with_ignored_paths({"skip/package.json"})
                      .with_ignore_filenames({"manage.py"});
  auto got = find_manifest_files(pipeline);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& f : found) want.push_back((root / f).string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A root that cannot be walked has no manifests.
  EXPECT_TRUE(find_manifest_files(IndexPipeline::make((dir.path() / "missing").string(), nullptr, 1, nullptr))
                  .empty());
}

TEST(PrepareFile, FrameworkEdgesFollowTheParsersEdges) {
  store::testing::TempDir dir;
  const auto root = dir.path();
  write_file(root / "package.json", R"({"dependencies": {"express": "4"}})");
  const std::string routes = "function list(req, res) { helper(); }\napp.get('/items', list);\n";
  write_file(root / "routes.js", routes);
  auto registry = frameworks::new_framework_registry();
  PathSet set{(root / "package.json").string(), (root / "routes.js").string()};
  const platform::RepoFileReader files(frameworks::detection_reader_options(root.string()));
  const TextReader reader = text_reader_of(files);
  frameworks::detect_frameworks(registry, frameworks::DetectInput{set, reader});
  ASSERT_FALSE(registry.active.empty());
  const platform::RepoFileReader prep(preparation_reader_options(root.string()));
  auto got = std::get<Prepared>(prepare_file((root / "routes.js").string(), registry, prep));
  auto parsed = parsing::parse_file((root / "routes.js").string(), routes);
  auto fw =
      frameworks::extract_framework_edges(registry, (root / "routes.js").string(), routes, parsed.symbols);
  ASSERT_FALSE(fw.empty());
  ASSERT_EQ(got.raw_edges.size(), parsed.edges.size() + fw.size());
  for (std::size_t i = 0; i < fw.size(); ++i) {
    EXPECT_EQ(got.raw_edges[parsed.edges.size() + i].to_name, fw[i].to_name);
  }
}

// ---------------------------------------------------------------- writers

struct Call {
  std::string kind;  // "chunk", "symbol", "raw_edge", "file_meta"
  std::size_t rows = 0;
  std::set<std::string> files;
};

// Records every store call (after it succeeded) and can fail one kind of call.
class RecordingSink : public RowSink {
 public:
  Status chunks(const store::DbHandle& db, std::vector<ChunkRecord> rows) override {
    Call c{"chunk", rows.size(), {}};
    for (const auto& r : rows) c.files.insert(r.file);
    if (auto f = fail("chunk")) return *f;
    return done(std::move(c), RowSink::chunks(db, std::move(rows)));
  }
  Status symbols(const store::DbHandle& db, std::vector<store::SymbolRow> rows) override {
    Call c{"symbol", rows.size(), {}};
    for (const auto& r : rows) c.files.insert(r.file);
    if (auto f = fail("symbol")) return *f;
    return done(std::move(c), RowSink::symbols(db, std::move(rows)));
  }
  Status raw_edges(const store::DbHandle& db, std::vector<RawEdgeRecord> rows) override {
    Call c{"raw_edge", rows.size(), {}};
    for (const auto& r : rows) c.files.insert(r.from_file);
    if (auto f = fail("raw_edge")) return *f;
    return done(std::move(c), RowSink::raw_edges(db, std::move(rows)));
  }
  Status file_metas(const store::DbHandle& db, std::vector<store::FileMeta> rows) override {
    Call c{"file_meta", rows.size(), {}};
    for (const auto& r : rows) c.files.insert(r.path);
    if (auto f = fail("file_meta")) return *f;
    return done(std::move(c), RowSink::file_metas(db, std::move(rows)));
  }

  std::function<void(const Call&)> on_call;
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string fail_kind;

 private:
  std::optional<Status> fail(const std::string& kind) {
    if (fail_kind != kind) return std::nullopt;
    return Status(std::unexpected(Error("boom", ErrorKind::kIo)));
  }
  Status done(Call c, Status st) {
    if (on_call) on_call(c);
    if (st) {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    return st;
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class PipelineDbTest : public store::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("orvaned=warn"), false);
    repo_ = (dir_.path() / "repo").string();
    fs::create_directories(repo_);
    run([this]() -> Task<void> {
      auto h = co_await store::get_or_open_db(handles_, dir_.path() / "data", repo_, 0);
      CO_ASSERT_TRUE(h.has_value());
      db_ = *h;
    });
  }
  void TearDown() override {
    run([this]() -> Task<void> {
      co_await store::stop_schema_migration(repo_key::normalize_repo_path(repo_));
    });
    db_.reset();
    handles_->try_write().value()->clear();
  }
  std::uint64_t count(std::string_view table) { return (*db_).count(table).value(); }
  std::string file(const std::string& rel, std::string_view content) {
    write_file(fs::path(repo_) / rel, content);
    return (fs::path(repo_) / rel).string();
  }
  std::shared_ptr<const embedding::VoyageClient> client_for(const FakeVoyage& fake) {
    auto c = embedding::VoyageClient::create("voyage-test", {"key-1"}, fake.base_url() + "/v1/");
    EXPECT_TRUE(c);
    return std::make_shared<const embedding::VoyageClient>(*c);
  }

  Result<StageThreeResult> index(const IndexPipeline& p, std::vector<std::string> files,
                                 StreamingOptions opts = {}, Progress progress = std::nullopt,
                                 Events events = std::nullopt,
                                 std::optional<platform::CancellationToken> cancel = std::nullopt,
                                 bool keep_in_ram = false) {
    Result<StageThreeResult> out = std::unexpected(Error("not run"));
    run([&]() -> Task<void> {
      std::vector<std::string> hints;
      auto t = streaming_index(p, db_, files, hints, progress, events, cancel, keep_in_ram, opts);
      out = co_await std::move(t);
    });
    return out;
  }

  store::testing::TempDir dir_;
  std::string repo_;
  store::SharedDbHandleMap handles_ = std::make_shared<store::DbHandleMap>();
  store::DbHandle db_;
};

std::vector<parsing::Symbol> many_symbols(std::size_t n) {
  std::vector<parsing::Symbol> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(parsing::new_symbol("a.rs", "f" + std::to_string(i), {}, parsing::SymbolKind::Function, 1,
                                      2, std::nullopt, std::nullopt));
  }
  return out;
}

TEST_F(PipelineDbTest, WritersCutSymbolsAndRawEdgesIntoPiecesOf4096) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {8193, {4096, 4096, 1}}};
  for (const auto& c : cases) {
    RecordingSink sink;
    std::vector<RawEdgeRecord> edges(c.n, RawEdgeRecord{"a.rs", "f", "a.rs::f", "g", "calls", 1, {}});
    auto syms = many_symbols(c.n);
    EXPECT_TRUE(sync::flush_symbol_batch_native(db_, syms, sink));
    EXPECT_TRUE(sync::flush_raw_edge_batch_native(db_, edges, sink));
    EXPECT_TRUE(sync::flush_chunk_batch(db_, {}, sink));
    std::vector<std::size_t> sym_pieces, edge_pieces;
    for (const auto& call : sink.calls()) {
      EXPECT_NE(call.kind, "chunk");
      (call.kind == "symbol" ? sym_pieces : edge_pieces).push_back(call.rows);
    }
    EXPECT_EQ(sym_pieces, c.pieces) << c.n;
    EXPECT_EQ(edge_pieces, c.pieces) << c.n;
  }
  EXPECT_EQ(count("symbol"), 8193u);
}

TEST_F(PipelineDbTest, WriterErrorsNameTheWriter) {
  auto syms = many_symbols(4097);
  store::testing::inject_write_failure(db_, "disk full");
  run([&]() -> Task<void> {
    auto a = co_await flush_symbol_batch_native(db_, syms);
    CO_ASSERT_TRUE(!a);
    EXPECT_EQ(a.error().full(), "flush_symbol_batch_native: INSERT INTO symbol: disk full");
    std::vector<RawEdgeRecord> edges(1, RawEdgeRecord{"a", "f", "a::f", "g", "calls", 1, {}});
    auto b = co_await flush_raw_edge_batch_native(db_, edges);
    CO_ASSERT_TRUE(!b);
    EXPECT_EQ(b.error().full(), "flush_raw_edge_batch_native: disk full");
    std::vector<ChunkRecord> chunks(1, ChunkRecord{"a", 1, 1, "x", "", {}});
    auto c = co_await flush_chunk_batch(db_, chunks);
    CO_ASSERT_TRUE(!c);
    EXPECT_EQ(c.error().full(), "flush_chunk_batch: disk full");
  });
}

TEST(IndexRows, SymbolRowsAndRefs) {
  auto s =
      parsing::new_symbol("a.rs", "m", {"T"}, parsing::SymbolKind::Method, 3, 4, std::nullopt, "a.rs::T");
  auto row = symbol_row_object(s);
  EXPECT_EQ(row.fqn, "a.rs::T::m");
  EXPECT_EQ(row.kind, "method");
  EXPECT_EQ(row.parent, std::optional<std::string>("symbol:⟨a.rs::T⟩"));
  EXPECT_FALSE(row.signature);
  parsing::RawEdge uses{{"a.rs", {}, "f"}, "T", std::nullopt, 2, parsing::EdgeKind::Uses};
  EXPECT_FALSE(raw_edge_record(uses));
  parsing::RawEdge call{{"a.rs", {"T"}, "m"}, "g", "pkg", 2, parsing::EdgeKind::Call};
  auto rec = raw_edge_record(call);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (RawEdgeRecord{"a.rs", "m", "a.rs::T::m", "g", "calls", 2, "pkg"}));
}

// ---------------------------------------------------------------- embedding through the cache

class EmbedTest : public PipelineDbTest {
 protected:
  std::shared_ptr<const embedding::EmbeddingCache> cache() {
    auto c = embedding::EmbeddingCache::open(dir_.path() / "cache", "voyage-test");
    EXPECT_TRUE(c);
    return std::make_shared<const embedding::EmbeddingCache>(*c);
  }
  Prepared prepared(std::vector<std::string> texts) {
    Prepared p;
    p.path = "src/a.py";
    for (auto& t : texts) p.chunks.push_back(parsing::Chunk{"src/a.py", std::move(t), std::nullopt, 1, 1});
    return p;
  }
  Result<EmbedOutcome> embed(std::shared_ptr<const embedding::VoyageClient> client,
                             std::shared_ptr<const embedding::EmbeddingCache> cache, const Prepared& p,
                             const CacheHooks* hooks = nullptr) {
    Result<EmbedOutcome> out = std::unexpected(Error("not run"));
    run([&]() -> Task<void> { out = co_await embed_with_cache(client, cache, p, nullptr, hooks); });
    return out;
  }
  static std::vector<float> ones(std::size_t n) { return std::vector<float>(n, 1.0f); }
};

TEST_F(EmbedTest, ClientAndCacheCombinations) {
  FakeVoyage fake(FakeVoyage::Options{.dim = 8});
  auto client = client_for(fake);
  const auto texts = std::vector<std::string>{"alpha", "beta", "gamma"};
  auto v = [](const std::string& t) { return FakeVoyage::vector_for(t, 8); };

  {  // no chunks: nothing asked
    auto out = embed(client, cache(), prepared({}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->embeddings.empty());
    EXPECT_FALSE(out->all_cached);
  }
  {  // neither client nor cache
    auto out = embed(nullptr, nullptr, prepared(texts));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->embeddings, std::vector<std::vector<float>>(3));
    EXPECT_EQ(out->cache_misses, 3u);
  }
  {  // client without cache
    auto out = embed(client, nullptr, prepared(texts));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->embeddings, (std::vector<std::vector<float>>{v("alpha"), v("beta"), v("gamma")}));
    EXPECT_EQ(out->cache_hits, 0u);
    EXPECT_EQ(out->cache_misses, 3u);
  }
  EXPECT_EQ(fake.received().size(), 1u);
  auto c = cache();
  {  // cache without client: hits used whatever their length, misses empty, nothing written
    c->put_many(std::vector<std::string>{"alpha", "beta"}, std::vector<std::vector<float>>{ones(8), ones(4)});
    auto out = embed(nullptr, c, prepared(texts));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->embeddings, (std::vector<std::vector<float>>{ones(8), ones(4), {}}));
    EXPECT_EQ(out->cache_hits, 2u);
    EXPECT_EQ(out->cache_misses, 1u);
    EXPECT_EQ(c->get_many(std::vector<std::string>{"gamma"}).misses.size(), 1u);
  }
  {  // all hits, first hit 8 long: the 4-long hit is re-embedded and written back
    c->put_many(std::vector<std::string>{"gamma"}, std::vector<std::vector<float>>{ones(8)});
    auto out = embed(client, c, prepared(texts));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->embeddings, (std::vector<std::vector<float>>{ones(8), v("beta"), ones(8)}));
    EXPECT_EQ(out->cache_hits, 2u);
    EXPECT_EQ(out->cache_misses, 1u);
    EXPECT_FALSE(out->all_cached);
    EXPECT_EQ(fake.received().back().input, std::vector<std::string>{"beta"});
  }
  {  // all hits of one length: no request at all
    const auto before = fake.received().size();
    auto out = embed(client, c, prepared(texts));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->all_cached);
    EXPECT_EQ(out->cache_hits, 3u);
    EXPECT_EQ(fake.received().size(), before);
  }
}

TEST_F(EmbedTest, ADimensionChangeReEmbedsEveryOldHit) {
  FakeVoyage fake(FakeVoyage::Options{.dim = 4});
  auto client = client_for(fake);
  auto c = cache();
  c->put_many(std::vector<std::string>{"a", "b"}, std::vector<std::vector<float>>{ones(8), ones(8)});
  auto out = embed(client, c, prepared({"a", "b", "new"}));
  ASSERT_TRUE(out);
  for (const auto& e : out->embeddings) EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(out->cache_hits, 2u);  // re-embedded hits still count as hits
  EXPECT_EQ(out->cache_misses, 1u);
  ASSERT_EQ(fake.received().size(), 2u);
  EXPECT_EQ(fake.received()[0].input, std::vector<std::string>{"new"});
  EXPECT_EQ(fake.received()[1].input, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->get_many(std::vector<std::string>{"a"}).hits.at(0).second.size(), 4u);
}

TEST_F(EmbedTest, AFailedLookupEmbedsEveryText) {
  FakeVoyage fake(FakeVoyage::Options{.dim = 4});
  auto client = client_for(fake);
  CacheHooks hooks;
  hooks.get_many = [](std::span<const std::string>) -> embedding::EmbeddingCache::Lookup {
    throw std::runtime_error("lookup crashed");
  };
  auto out = embed(client, cache(), prepared({"x", "y"}), &hooks);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->embeddings.size(), 2u);
  for (const auto& e : out->embeddings) EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(out->cache_misses, 2u);
}

TEST_F(EmbedTest, ServiceFailuresNameTheFile) {
  FakeVoyage fake;
  auto client = client_for(fake);
  struct Case {
    bool with_cache;
    std::string prefix;
  } cases[] = {{false, "embed failed for src/a.py: "},
               {true, "embed failed for cache-miss texts in src/a.py: "}};
  for (const auto& c : cases) {
    fake.push(FakeVoyage::Script{.status = 500, .body = "upstream down"});
    auto out = embed(client, c.with_cache ? cache() : nullptr, prepared({"q" + c.prefix}));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().full().starts_with(c.prefix)) << out.error().full();
  }
  // A short answer is a failure too, never a file with missing vectors.
  fake.push(FakeVoyage::Script{.data_count = 1});
  auto out = embed(client, nullptr, prepared({"one", "two"}));
  EXPECT_FALSE(out);
}

// ---------------------------------------------------------------- the streaming stages

// A status table to report into, and the repository's status read back.
struct StatusProbe {
  std::shared_ptr<StatusTable> table = std::make_shared<StatusTable>(StatusMap{});
  ProgressHandle handle(const std::string& repo) { return ProgressHandle{repo, table}; }
  std::optional<RepoStatus> status(const std::string& repo) {
    auto map = table->try_read();
    auto it = (*map)->find(repo);
    if (it == (*map)->end()) return std::nullopt;
    return it->second;
  }
};

// Every event of a run, as JSON, collected once the run's bus handles are gone.
struct EventLog {
  EventBus bus = new_event_bus();
  EventReceiver rx = subscribe_events(bus);
  std::vector<config::Json> all;

  void collect(platform::Runtime& rt) {
    { auto dropped = std::move(bus); }
    rt.block_on([this]() -> Task<void> {
      for (;;) {
        auto got = co_await rx.recv();  // Closed once the run's last bus handle is gone
        auto* e = std::get_if<IndexEvent>(&got);
        if (e == nullptr) {
          EXPECT_FALSE(std::holds_alternative<platform::Lagged>(got));
          co_return;
        }
        all.push_back(index_event_to_json(*e));
      }
    }());
  }
  std::vector<config::Json> of(const std::string& type) const {
    std::vector<config::Json> out;
    for (const auto& e : all) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// A repository of about fifty files in several languages with calls across files.
struct MixedRepo {
  std::vector<std::string> files;       // what a walk would list
  std::vector<std::string> unreadable;  // listed, but skipped by preparation
};

MixedRepo make_mixed_repo(PipelineDbTest& t,
                          const std::function<std::string(const std::string&, std::string_view)>& file) {
  (void)t;
  MixedRepo r;
  file("package.json", R"({"dependencies": {"express": "4.18"}})");  // never listed: not indexable
  for (int i = 0; i < 10; ++i) {
    const auto n = std::to_string(i);
    r.files.push_back(file("py/mod" + n + ".py", "from py import mod0\n\nclass Service" + n +
                                                     ":\n    def run(self):\n        return helper" + n +
                                                     "()\n\ndef helper" + n +
                                                     "():\n    return mod0.base()\n"));
    r.files.push_back(file("go/pkg" + n + ".go", "package pkg\n\nfunc Handle" + n +
                                                     "() int {\n\treturn Shared() + " + n + "\n}\n"));
    r.files.push_back(file("rs/m" + n + ".rs", "pub fn step" + n +
                                                   "() -> u32 {\n    crate::rs::m0::step0() + " + n +
                                                   "\n}\n\nstruct S" + n + ";\nimpl S" + n +
                                                   " {\n    fn go(&self) { step" + n + "(); }\n}\n"));
  }
  for (int i = 0; i < 5; ++i) {
    const auto n = std::to_string(i);
    r.files.push_back(
        file("web/route" + n + ".js", "const app = require('express')();\nfunction list" + n +
                                          "(req, res) { res.send(load" + n + "()); }\nfunction load" + n +
                                          "() { return []; }\napp.get('/r" + n + "', list" + n + ");\n"));
    r.files.push_back(file("c/unit" + n + ".c", "#include \"unit.h\"\nint unit" + n +
                                                    "(int x) { return base(x) + " + n + "; }\n"));
  }
  r.files.push_back(
      file("java/App.java",
           "class App {\n  void main() { new Worker().work(); helper(); }\n  void helper() {}\n}\n"));
  r.files.push_back(file("ts/view.ts",
                         "export function render(): string { return format('x'); }\nfunction format(s: "
                         "string) { return s; }\n"));
  r.files.push_back(
      file("rb/tool.rb", "class Tool\n  def call\n    prepare\n  end\n  def prepare; end\nend\n"));
  r.files.push_back(file("empty.py", ""));
  r.files.push_back(
      file("gen/api.pb.go",
           "// Code generated by protoc-gen-go. DO NOT EDIT.\npackage gen\n\nfunc Marshal() {}\n"));
  r.files.push_back(file("notes.txt", std::string(3000, 'x') + "\n" + std::string(2000, 'y') + "\n"));
  const auto nul = file("blob.py", std::string("x = 1\n") + '\0' + "y = 2\n");
  const auto latin = file("latin1.py", "s = '\xE9t\xE9'\n");
  const auto deleted = file("deleted.py", "def gone():\n    pass\n");
  fs::remove(deleted);
  r.files.push_back(nul);
  r.files.push_back(latin);
  r.files.push_back(deleted);
  r.unreadable = {nul, latin, deleted};
  return r;
}

TEST_F(PipelineDbTest, MixedRepositoryStoresExactlyWhatTheParserGives) {
  FakeVoyage fake(FakeVoyage::Options{.dim = 8});
  auto client = client_for(fake);
  auto c = embedding::EmbeddingCache::open(dir_.path() / "cache", "voyage-test");
  auto pipeline =
      IndexPipeline::make(repo_, client, 3, std::make_shared<const embedding::EmbeddingCache>(*c));
  auto repo =
      make_mixed_repo(*this, [this](const std::string& rel, std::string_view s) { return file(rel, s); });
  ASSERT_GE(repo.files.size(), 48u);

  // What the parser and the detectors give for the readable files.
  auto registry = frameworks::new_framework_registry();
  PathSet detect_set;
  for (const auto& f : repo.files) detect_set.insert(f);
  detect_set.insert((fs::path(repo_) / "package.json").string());
  const platform::RepoFileReader files(preparation_reader_options(repo_));
  const TextReader reader = text_reader_of(files);
  frameworks::detect_frameworks(registry, frameworks::DetectInput{detect_set, reader});
  ASSERT_FALSE(registry.active.empty()) << "express is detected from the unlisted package.json";
  std::set<std::string> fqns;
  std::uint64_t chunks = 0, edges = 0, framework_edges = 0, prepared = 0;
  for (const auto& f : repo.files) {
    if (std::find(repo.unreadable.begin(), repo.unreadable.end(), f) != repo.unreadable.end()) continue;
    auto text = files.read(f);
    ASSERT_TRUE(text) << f;
    auto parsed = parsing::parse_file(f, *text);
    for (const auto& s : parsed.symbols) fqns.insert(parsing::symbol_fqn(s));
    chunks += parsed.chunks.size();
    for (const auto& e : parsed.edges) edges += e.kind == parsing::EdgeKind::Call;
    for (const auto& e : frameworks::extract_framework_edges(registry, f, *text, parsed.symbols)) {
      framework_edges += e.kind == parsing::EdgeKind::Call;
    }
    ++prepared;
  }
  ASSERT_GT(framework_edges, 0u);

  RecordingSink sink;
  StatusProbe progress;
  EventLog events;
  Result<StageThreeResult> out = std::unexpected(Error("not run"));
  run([&]() -> Task<void> {
    StreamingOptions opts;
    opts.sink = &sink;
    std::vector<std::string> hints = {"ke…y1"};
    auto t = streaming_index(pipeline, db_, repo.files, hints, progress.handle(repo_), events.bus,
                             platform::CancellationToken(), false, opts);
    out = co_await std::move(t);
  });
  ASSERT_TRUE(out) << out.error().full();

  EXPECT_EQ(count("symbol"), fqns.size());
  EXPECT_EQ(count("chunk"), chunks);
  EXPECT_EQ(count("raw_edge"), edges + framework_edges);
  EXPECT_EQ(count("file_meta"), prepared);
  EXPECT_EQ(out->stats.files, repo.files.size());
  EXPECT_EQ(out->stats.chunks, chunks);
  EXPECT_EQ(out->stats.edges, edges + framework_edges);

  // Every chunk has its vector, in the database and in the vector rows.
  auto stored = store::blocking::load_chunk_embeddings(*db_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), chunks);
  for (const auto& row : *stored) EXPECT_EQ(row.embedding.size(), 8u) << row.file;
  ASSERT_EQ(out->vector_rows.size(), chunks);
  for (std::uint32_t n : out->vector_rows.lengths()) EXPECT_EQ(n, 8u);

  // Every file_meta row comes after every other row of its file.
  std::map<std::string, std::size_t> meta_at;
  const auto calls = sink.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind != "file_meta") continue;
    for (const auto& f : calls[i].files) meta_at[f] = i;
  }
  EXPECT_EQ(meta_at.size(), prepared);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == "file_meta") continue;
    for (const auto& f : calls[i].files) {
      auto it = meta_at.find(f);
      if (it != meta_at.end()) {
        EXPECT_LT(i, it->second) << calls[i].kind << " of " << f;
      }
    }
  }

  // Skipped files are reported and counted; progress reaches the total.
  events.collect(rt_);
  auto status = progress.status(repo_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->total_files, repo.files.size());
  EXPECT_EQ(status->indexed_files, repo.files.size());
  std::set<std::string> skipped;
  for (const auto& e : events.of("file_skipped")) skipped.insert(e["file"].get<std::string>());
  EXPECT_EQ(skipped, std::set<std::string>(repo.unreadable.begin(), repo.unreadable.end()));
  const auto indexed = events.of("file_indexed");
  EXPECT_EQ(indexed.size(), prepared);
  for (const auto& e : indexed) {
    EXPECT_EQ(e["total"], repo.files.size());
    EXPECT_EQ(e["status"], "ok");
  }
  EXPECT_EQ(events.of("file_embedded").front()["key_hint"], "ke…y1");
}

TEST_F(PipelineDbTest, RawEdgesKeptInMemoryAreNotWritten) {
  FakeVoyage fake;
  auto pipeline = IndexPipeline::make(repo_, client_for(fake), 2, nullptr);
  std::vector<std::string> files = {file("a.py", "def a():\n    b()\n    c()\n"),
                                    file("b.py", "def b():\n    a()\n")};
  auto out = index(pipeline, files, {}, std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(count("raw_edge"), 0u);
  EXPECT_EQ(out->raw_edges.size(), 3u);
  EXPECT_FALSE(out->raw_edges_overflowed);
  EXPECT_EQ(count("file_meta"), 2u);
}

TEST_F(PipelineDbTest, NoPathsDoesNothingButReportZero) {
  StatusProbe progress;
  EventLog events;
  auto pipeline = IndexPipeline::make(repo_, nullptr, 1, nullptr);
  auto out = index(pipeline, {}, {}, progress.handle(repo_), events.bus);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->vector_rows.empty());
  EXPECT_EQ(out->stats.files, 0u);
  auto status = progress.status(repo_);
  ASSERT_TRUE(status);  // set to 0 and bumped to 0: the entry exists
  EXPECT_EQ(status->total_files, 0u);
  EXPECT_EQ(status->indexed_files, 0u);
  events.collect(rt_);
  EXPECT_TRUE(events.all.empty());
}

// A text file cut into exactly `n` line chunks.
std::string text_of_chunks(const std::string& path, std::size_t n) {
  const std::string line = std::string(90, 'w') + "\n";
  std::size_t lo = 1, hi = 200'000;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    std::string s;
    for (std::size_t i = 0; i < mid; ++i) s += line;
    if (parsing::parse_file(path, s).chunks.size() < n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::string s;
  for (std::size_t i = 0; i < lo; ++i) s += line;
  return s;
}

TEST_F(PipelineDbTest, ChunksGoInBatchesOf512AndFileMetaWaitsForItsChunks) {
  FakeVoyage fake;
  auto pipeline = IndexPipeline::make(repo_, client_for(fake), 1, nullptr);
  const std::string big = (fs::path(repo_) / "big.txt").string();
  const std::string text = text_of_chunks(big, 512);
  ASSERT_EQ(parsing::parse_file(big, text).chunks.size(), 512u);
  write_file(big, text);
  const std::string small = file("small.py", "def f():\n    g()\n");
  RecordingSink sink;
  StreamingOptions opts;
  opts.sink = &sink;
  auto out = index(pipeline, {big, small}, opts);
  ASSERT_TRUE(out) << out.error().full();
  std::vector<std::pair<std::string, std::size_t>> chunk_calls;
  std::vector<std::string> meta_order;
  for (const auto& c : sink.calls()) {
    if (c.kind == "chunk") chunk_calls.emplace_back(*c.files.begin(), c.rows);
    if (c.kind == "file_meta") meta_order.insert(meta_order.end(), c.files.begin(), c.files.end());
  }
  // The big file fills one batch at its last chunk; its own file_meta row waits for the next write
  // of metadata (the tail), after the small file's chunks.
  ASSERT_FALSE(chunk_calls.empty());
  EXPECT_EQ(chunk_calls.front().second, 512u);
  EXPECT_EQ(count("chunk"), 512u + parsing::parse_file(small, "def f():\n    g()\n").chunks.size());
  EXPECT_EQ(meta_order.size(), 2u);
  EXPECT_EQ(count("file_meta"), 2u);
}

TEST_F(PipelineDbTest, StoreFailuresEndTheRunWithTheirLabel) {
  FakeVoyage fake;
  auto pipeline = IndexPipeline::make(repo_, client_for(fake), 1, nullptr);
  const std::string a = file("a.py", "def a():\n    b()\n");
  struct Case {
    std::string fail;
    std::string full;
  } cases[] = {
      {"raw_edge", "streaming_index: raw_edges: flush_raw_edge_batch_native: boom"},
      {"symbol", "streaming_index: tail symbol batch: flush_symbol_batch_native: INSERT INTO symbol: boom"},
      {"chunk", "streaming_index: tail chunk batch: flush_chunk_batch: boom"},
      {"file_meta", "streaming_index: upsert_file_meta (tail): boom"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    sink.fail_kind = c.fail;
    StreamingOptions opts;
    opts.sink = &sink;
    auto out = index(pipeline, {a}, opts);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().full(), c.full);
  }
  // The database's own fault: the first write of this one-file run is its raw edges.
  EXPECT_EQ(count("file_meta"), 0u);
  store::testing::inject_write_failure(db_, "disk full");
  auto out = index(pipeline, {a});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "streaming_index: raw_edges: flush_raw_edge_batch_native: disk full");
  store::testing::inject_write_failure(db_, std::nullopt);
}

TEST_F(PipelineDbTest, EmbeddingFailureAndCancellationRecordNoFile) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(file("f" + std::to_string(i) + ".py",
                         "def f" + std::to_string(i) + "():\n    g" + std::to_string(i) + "()\n"));
  }
  struct Case {
    const char* name;
    bool fail;  // else: cancelled from outside after the first stored file
  } cases[] = {{"embedding failure", true}, {"cancellation", false}};
  for (const auto& c : cases) {
    FakeVoyage fake;
    auto pipeline = IndexPipeline::make(repo_, client_for(fake), 1, nullptr);
    if (c.fail) {
      fake.push(FakeVoyage::Script{});
      fake.push(FakeVoyage::Script{.status = 500, .body = "model overloaded"});
      fake.push(FakeVoyage::Script{.status = 500, .body = "second failure"});
    } else {
      fake.push(FakeVoyage::Script{});
      for (int i = 0; i < 5; ++i) fake.push(FakeVoyage::Script{.delay = std::chrono::milliseconds(300)});
    }
    platform::CancellationToken token;
    // Cancelled from outside once the first file's rows are being written.
    RecordingSink sink;
    if (!c.fail) sink.on_call = [&token](const Call&) { token.cancel(); };
    StreamingOptions opts;
    opts.sink = &sink;
    auto out = index(pipeline, files, opts, std::nullopt, std::nullopt, token);
    ASSERT_FALSE(out) << c.name;
    auto kind = pipeline_error_of(out.error());
    ASSERT_TRUE(kind) << out.error().full();
    if (c.fail) {
      EXPECT_EQ(kind->kind, PipelineErrorKind::EmbeddingFailed);
      EXPECT_TRUE(out.error().full().starts_with("embedding failed: embed failed for "))
          << out.error().full();
      EXPECT_NE(out.error().full().find("model overloaded"), std::string::npos) << out.error().full();
    } else {
      EXPECT_EQ(kind->kind, PipelineErrorKind::Cancelled);
      // The delayed requests of later files were never all sent: the run stopped waiting.
      EXPECT_LT(fake.received().size(), files.size());
    }
    // No tail: no file counts as indexed, whatever was stored before.
    EXPECT_EQ(count("file_meta"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace orvane::indexing
