// Shard loading against real repository databases: written through the store's own open and
// engine, closed, then loaded the way the indexing engine loads them.
#include "store/shard_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "store/engine/database.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/testing/temp_dir.h"

namespace orvane::store {
namespace {

using vector::SharedVectorIndex;
using vector::VectorEntry;
using vector::VectorIndex;
using vector::VectorRow;
using vector::VectorShard;
namespace fs = std::filesystem;
using platform::Task;

// ---- fixtures of stored chunks

// The stored form of one chunk's `embedding`, or no such field at all.
struct Stored {
  // Unset means `seed` leaves the field out of the record; a value that holds None is written as a
  // field. The two are different records, and the loader is tested with both.
  std::optional<engine::Value> value;
};
// An empty vector still gives a value, an empty blob, so such a chunk is read by the loader and
// not passed over like one without the field.
Stored packed(const std::vector<float>& v) {
  return {engine::Value(engine::Bytes{store::pack_embedding(v)})};
}
// The other stored form: a list of double values instead of bytes, so decoding takes a different
// route to the same floats.
Stored array(const std::vector<double>& v) {
  engine::Array a;
  for (double d : v) a.emplace_back(d);
  return {engine::Value(std::move(a))};
}
Stored none() { return {engine::Value(engine::None{})}; }
Stored absent() { return {}; }
// A value in neither accepted form, used to make row decoding fail.
Stored text(const char* t) { return {engine::Value(t)}; }

// The tests fill this by position, so the order of the fields is part of its use; a new field
// belongs at the end, with a default.
struct Chunk {
  std::string file;
  std::int64_t line_start = 1;
  std::int64_t line_end = 2;
  Stored embedding;
  // When false, `seed` omits `line_start` altogether, which gives a record that cannot be decoded.
  bool with_line_start = true;
};

// `std::in_place` builds the index inside its lock from the cap in bytes; a cap of 0 means no
// limit.
SharedVectorIndex make_index(std::uint64_t cap_bytes) {
  return std::make_shared<platform::AsyncRwLock<VectorIndex>>(std::in_place, cap_bytes);
}

// A shard built directly, standing in for what another path (an index run) installs.
VectorShard shard_of(const std::string& file, std::size_t rows, std::size_t dim) {
  VectorShard s;
  std::vector<VectorRow> in;
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<float> v(dim, 0.0f);
    // Row i is a unit vector along axis i % dim, so it needs no normalising. `dim` must not be 0
    // when there are rows. Two rows of dimension 4 hold 2 * 4 * 4 = 32 bytes of floats.
    v[i % dim] = 1.0f;
    in.push_back(
        VectorRow{file, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1), std::move(v)});
  }
  vector::add_rows(s, in);
  return s;
}

// Keeps the order of the log, so that tests can tell the first warning from the second. A last
// line without a newline counts too.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// These constants are matched as substrings of a line: level, target and message, with the fields
// such as `repo=` checked separately.
constexpr const char* kOpenFailed = "WARN orvaned::indexing: warm: failed to open DB; skipping repo";
constexpr const char* kLoadFailed =
    "WARN orvaned::indexing: warm: failed to load shard from DB; skipping repo";
constexpr const char* kLoaded = "INFO orvaned::vector: loaded embeddings into VectorIndex";
constexpr const char* kInstalled = "INFO orvaned::indexing: warm: installed vector shard";
constexpr const char* kMismatch = "WARN orvaned::vector: embedding dimension mismatch";
// Carries no level, unlike the others, so the line is found whichever level it is logged at.
constexpr const char* kDiscarded = "orvaned::indexing: warm: vector shard changed while loading";

class ShardLoaderTest : public ::testing::Test {
 protected:
  // The info level is needed because the loaded and installed messages are INFO lines; the
  // destructor ends the capture so that it does not outlast the test.
  ShardLoaderTest() {
    log::install(*log::Filter::parse("orvaned=info,warn"), false);
    log::capture_for_tests(true);
  }
  ~ShardLoaderTest() override { log::capture_for_tests(false); }

  template <class F>
  void run(F f) {
    // The closure is passed as a parameter, which moves it into the coroutine's frame, where it
    // lives until the awaited body ends. `block_on` returns after that, so bodies may capture the
    // caller's locals by reference.
    rt_.block_on([](F fn) -> Task<void> { co_await fn(); }(std::move(f)));
  }

  // Writes `chunks` (keys in the given order, so the database returns them in that order) into
  // the database of `repo` at the current schema version, then closes it.
  void seed(const std::string& repo, const std::vector<Chunk>& chunks, std::uint32_t generation = 0) {
    run([&]() -> Task<void> {
      auto opening = store::open_db(data_dir_, repo_key::normalize_repo_path(repo), generation);
      auto opened = co_await std::move(opening);
      // EXPECT with an explicit `co_return`, because the ASSERT macros use a plain `return`, which
      // a coroutine may not contain.
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().full());
      if (!opened) co_return;
      // Opened directly and not entered in `handles_`, so a later load finds no registered handle
      // and must open the database itself.
      store::DbHandle db = std::move(*opened);
      // `chunks` may be captured by reference although the job runs on another thread: the
      // coroutine awaits the job, and `run` blocks the caller until both are done.
      auto job = [db, &chunks]() -> Status {
        // Written before the rows and even when there are none, so an empty seed still leaves a
        // database marked with the current schema version.
        auto v = store::blocking::set_index_meta(*db, store::META_DB_SCHEMA_VERSION,
                                                 std::to_string(store::DB_SCHEMA_VERSION));
        if (!v) return v;
        std::vector<engine::Record> rows;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          const Chunk& c = chunks[i];
          engine::Object fields;
          fields.emplace_back("file", engine::Value(c.file));
          if (c.with_line_start) fields.emplace_back("line_start", engine::Value(c.line_start));
          fields.emplace_back("line_end", engine::Value(c.line_end));
          fields.emplace_back("content", engine::Value("fn x() {}"));
          if (c.embedding.value) fields.emplace_back("embedding", *c.embedding.value);
          char key[32];
          // Zero padding makes the text order of the keys equal their numeric order: k000002 sorts
          // before k000010, where k2 would sort after k10. Six digits are enough for a million
          // chunks.
          std::snprintf(key, sizeof key, "k%06zu", i);
          rows.push_back(engine::Record{engine::RecordId{"chunk", key}, std::move(fields)});
        }
        // With no chunks the job stops after the version, so calling `seed` with an empty list on
        // an existing database just opens and closes it again.
        if (rows.empty()) return ok();
        return (*db).insert("chunk", std::move(rows));
      };
      Status st = co_await platform::spawn_blocking(std::move(job));
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().full());
    });
  }

  // Runs one load to its end against the fixture's index and handle map. `repo` is passed on
  // unnormalised, because the form of the text matters for the key of the shard.
  ShardLoadOutcome load(const std::string& repo, std::uint32_t generation = 0,
                        std::vector<std::string> protected_keys = {}, ShardLoadHooks hooks = {}) {
    ShardLoadOutcome outcome{};
    run([&]() -> Task<void> {
      auto task = load_repo_shard(data_dir_, repo, generation, vectors_, handles_, std::move(protected_keys),
                                  std::move(hooks));
      outcome = co_await std::move(task);
    });
    return outcome;
  }

  // A copy of what is resident under `key`.
  std::optional<VectorShard> resident(const std::string& key) {
    // Copied out while the read lock is held, so a test can inspect the shard after the lock is
    // released. Unset means that nothing is resident under the key.
    std::optional<VectorShard> out;
    run([&]() -> Task<void> {
      auto index = co_await vectors_->read();
      if (const VectorShard* s = index->shard(key)) out = *s;
    });
    return out;
  }

  // Takes the write lock as an index run would. The order of these calls sets the age of the
  // shards, on which the eviction test depends.
  void install(const std::string& key, VectorShard shard) {
    run([&]() -> Task<void> {
      auto index = co_await vectors_->write();
      index->install_shard(key, std::move(shard));
    });
  }

  std::vector<std::string> resident_keys() {
    std::vector<std::string> keys;
    run([&]() -> Task<void> {
      auto index = co_await vectors_->read();
      keys = index->resident_keys();
    });
    return keys;
  }

  // Counts the entries of the handle map, which shows whether a load reused a handle, added one or
  // failed before registering it.
  std::size_t registered() {
    std::size_t n = 0;
    run([&]() -> Task<void> {
      auto map = co_await handles_->read();
      n = map->size();
    });
    return n;
  }

  // Short names: the database directory's name is taken from the whole path.
  std::string repo(const std::string& name) { return (tmp_.path() / name).string(); }
  std::string take_log() { return log::take_captured(); }

  // Must stay the first member: `data_dir_` is initialised from it, and destruction in reverse
  // order releases the handle map and the runtime before the directory.
  store::testing::TempDir tmp_;
  fs::path data_dir_ = tmp_.path() / "data";
  platform::Runtime rt_{2, 2};
  store::SharedDbHandleMap handles_ = std::make_shared<store::DbHandleMap>();
  // No cap by default, so eviction cannot disturb the other tests; the eviction test puts in an
  // index of its own for each case.
  SharedVectorIndex vectors_ = make_index(0);
};

// Gives one name per row, not per distinct file, so a shard with two rows of old.rs yields that
// name twice.
std::vector<std::string> files_of(const VectorShard& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.file_of(i));
  return out;
}

// ---- main path

TEST_F(ShardLoaderTest, PackedAndArrayEmbeddingsLoadNormalisedInDatabaseOrder) {
  const std::string r = repo("mixed");
  seed(r, {
              {"a.rs", 1, 9, packed({3.0f, 4.0f})},
              {"b.rs", 10, 20, array({0.0, 2.0})},
              {"c.rs", 3, 4, absent()},    // no embedding: not read at all
              {"d.rs", 5, 6, none()},      // none: not read at all
              {"e.rs", 7, 8, packed({})},  // empty: read, then skipped without a warning
              {"f.rs", 30, 31, array({-1.0, 0.0})},
          });
  // Drops what seeding logged, so that the line counts below concern the load alone.
  take_log();

  EXPECT_EQ(load(r), ShardLoadOutcome::kInstalled);

  auto s = resident(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->dim, 2u);
  EXPECT_EQ(files_of(*s), (std::vector<std::string>{"a.rs", "b.rs", "f.rs"}));
  EXPECT_EQ(s->entry(0), (VectorEntry{"a.rs", 1, 9}));
  EXPECT_EQ(s->entry(1), (VectorEntry{"b.rs", 10, 20}));
  // Three rows of dimension 2 lie one after the other in a flat array, so row i starts at 2 * i.
  ASSERT_EQ(s->data.size(), 6u);
  // The length of (3, 4) is 5, so it is stored as (0.6, 0.8); likewise (0, 2) from the array form
  // becomes (0, 1).
  EXPECT_FLOAT_EQ(s->data[0], 0.6f);
  EXPECT_FLOAT_EQ(s->data[1], 0.8f);
  EXPECT_FLOAT_EQ(s->data[2], 0.0f);
  EXPECT_FLOAT_EQ(s->data[3], 1.0f);
  EXPECT_FLOAT_EQ(s->data[4], -1.0f);

  const std::string log = take_log();
  ASSERT_EQ(lines_with(log, kLoaded).size(), 1u) << log;
  // Two different counts: the four rows read are a, b, e and f, while the install message gives
  // three, since the empty e.rs has been dropped by then.
  EXPECT_NE(lines_with(log, kLoaded)[0].find("count=4"), std::string::npos) << log;
  ASSERT_EQ(lines_with(log, kInstalled).size(), 1u) << log;
  EXPECT_NE(lines_with(log, kInstalled)[0].find("repo=" + r + " count=3"), std::string::npos) << log;
  EXPECT_TRUE(lines_with(log, "WARN").empty()) << log;
  // The opened database stays registered for later users.
  EXPECT_EQ(registered(), 1u);
}

TEST_F(ShardLoaderTest, LineNumbersKeepTheirLow32Bits) {
  const std::string r = repo("lines");
  // 2^32 + 1 and 2^32 + 7 do not fit in the 32-bit line fields; dropping the high bits leaves 1
  // and 7.
  seed(r, {{"a.rs", (std::int64_t{1} << 32) + 1, (std::int64_t{1} << 32) + 7, packed({1.0f})}});
  EXPECT_EQ(load(r), ShardLoadOutcome::kInstalled);
  auto s = resident(r);
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE(s->empty());
  EXPECT_EQ(s->entry(0), (VectorEntry{"a.rs", 1, 7}));
}

TEST_F(ShardLoaderTest, FirstNonEmptyLengthWinsAndOtherLengthsAreSkippedWithAWarningEach) {
  const std::string r = repo("dims");
  // The empty first row does not fix the dimension; three.rs does, at 3. The later row of length 3
  // is still accepted after a mismatch, so one odd row does not end the load.
  seed(r, {
              {"empty.rs", 1, 1, packed({})},
              {"three.rs", 1, 2, packed({1.0f, 0.0f, 0.0f})},
              {"two.rs", 3, 4, array({1.0, 0.0})},
              {"three-b.rs", 5, 6, array({0.0, 0.0, 2.0})},
              {"four.rs", 7, 8, packed({1.0f, 1.0f, 1.0f, 1.0f})},
          });
  take_log();
  EXPECT_EQ(load(r), ShardLoadOutcome::kInstalled);
  auto s = resident(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->dim, 3u);
  EXPECT_EQ(files_of(*s), (std::vector<std::string>{"three.rs", "three-b.rs"}));

  const std::string log = take_log();
  const auto warnings = lines_with(log, kMismatch);
  ASSERT_EQ(warnings.size(), 2u) << log;
  EXPECT_NE(warnings[0].find("expected=3 got=2 file=two.rs"), std::string::npos) << log;
  EXPECT_NE(warnings[1].find("expected=3 got=4 file=four.rs"), std::string::npos) << log;
  // The mismatched and the empty rows are included in the rows read, hence 5, against the 2 that
  // are installed.
  EXPECT_NE(lines_with(log, kLoaded).at(0).find("count=5"), std::string::npos) << log;
  EXPECT_NE(lines_with(log, kInstalled).at(0).find("count=2"), std::string::npos) << log;
}

// ---- nothing to install

TEST_F(ShardLoaderTest, NoUsableRowInstallsNothingAndLeavesAResidentShardAlone) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    const char* count;
  };
  // The count tells the cases apart: rows with an absent or none embedding are not read and give
  // 0, while empty embeddings are read and then dropped, which gives 2.
  const std::vector<Case> cases = {
      {"no-rows", {}, "count=0"},
      {"no-field", {{"a.rs", 1, 2, absent()}, {"b.rs", 1, 2, none()}}, "count=0"},
      {"empties", {{"a.rs", 1, 2, packed({})}, {"b.rs", 1, 2, array({})}}, "count=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = repo(c.name);
    seed(r, c.chunks);
    install(r, shard_of("old.rs", 2, 4));  // e.g. what an index run left resident
    take_log();

    // Finding nothing usable is not taken as an order to clear the repository: the shard installed
    // above must survive unchanged.
    EXPECT_EQ(load(r), ShardLoadOutcome::kNoRows);

    auto s = resident(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(files_of(*s), (std::vector<std::string>{"old.rs", "old.rs"}));
    const std::string log = take_log();
    ASSERT_EQ(lines_with(log, kLoaded).size(), 1u) << log;
    EXPECT_NE(lines_with(log, kLoaded)[0].find(c.count), std::string::npos) << log;
    EXPECT_TRUE(lines_with(log, kInstalled).empty()) << log;
    EXPECT_TRUE(lines_with(log, "WARN").empty()) << log;
  }
}

// ---- failures

TEST_F(ShardLoaderTest, ARowThatDoesNotDecodeFailsTheWholeLoad) {
  struct Case {
    const char* name;
    Chunk bad;
    const char* error;
  };
  // Three kinds of bad row: a value of the wrong type, an array with a wrong element, and a sound
  // embedding in a record that lacks another required field.
  const std::vector<Case> cases = {
      {"text", {"bad.rs", 1, 2, text("oops")}, "an array<float> or a packed little-endian f32 byte blob"},
      {"bad-array", {"bad.rs", 1, 2, {engine::Value(engine::Array{engine::Value("x")})}}, "invalid type"},
      {"no-line", {"bad.rs", 1, 2, packed({1.0f, 0.0f}), false}, "missing field `line_start`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = repo(c.name);
    // The bad row lies between two good ones, so a loader that kept the rows before the failure,
    // or went on after it, would leave a shard behind and be noticed.
    seed(r, {{"good.rs", 1, 2, packed({1.0f, 0.0f})}, c.bad, {"later.rs", 1, 2, packed({0.0f, 1.0f})}});
    take_log();

    EXPECT_EQ(load(r), ShardLoadOutcome::kReadFailed);

    EXPECT_FALSE(resident(r).has_value()) << "not even the readable rows are installed";
    const std::string log = take_log();
    const auto warnings = lines_with(log, kLoadFailed);
    ASSERT_EQ(warnings.size(), 1u) << log;
    EXPECT_NE(warnings[0].find("repo=" + r), std::string::npos) << log;
    EXPECT_NE(warnings[0].find(c.error), std::string::npos) << log;
    EXPECT_TRUE(lines_with(log, kLoaded).empty()) << log;
  }
  // The fixture is shared by the cases, so the map gains one handle per case; a failed read does
  // not take its handle out again.
  EXPECT_EQ(registered(), cases.size()) << "the handles stay registered";
}

// Overwrites the middle of every table file of the database, where the chunk records lie (the
// catalogue sorts before them, the metadata and index entries after them).
void corrupt_table_files(const fs::path& dir) {
  int corrupted = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".sst") continue;
    const auto size = fs::file_size(e.path());
    // Both `in` and `out` are needed: opening for output alone would truncate the file instead of
    // overwriting part of it.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 4));
    // The junk covers the second quarter and leaves the length as it was: in a file of 4000 bytes,
    // bytes 1000 to 1999 are replaced.
    const std::string junk(size / 4, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ++corrupted;
  }
  // Guards against a test that passes without damage done. ASSERT returns from this helper but
  // does not stop the calling test.
  ASSERT_GT(corrupted, 0) << "no table file under " << dir;
}

TEST_F(ShardLoaderTest, AFailedReadIsLoggedOnceUnderItsLabel) {
  const std::string r = repo("corrupt");
  std::vector<Chunk> chunks;
  // 3000 rows of 64 floats make 768,000 bytes of embeddings, so that chunk records dominate the
  // table file and the overwritten quarter falls among them.
  for (int i = 0; i < 3000; ++i) {
    std::vector<float> v(64);
    for (int j = 0; j < 64; ++j) v[j] = static_cast<float>((i * 31 + j * 17) % 97) - 48.0f;
    chunks.push_back({"f" + std::to_string(i) + ".rs", i, i + 1, packed(v)});
  }
  seed(r, chunks);
  seed(r, {});  // reopening writes the logged records into a table file
  // Built from the normalised path and generation 0, the same as `seed` uses; any other form could
  // name a different directory.
  const fs::path dir = store::index_generation_dir(data_dir_, repo_key::normalize_repo_path(r), 0);
  corrupt_table_files(dir);
  take_log();

  EXPECT_EQ(load(r), ShardLoadOutcome::kReadFailed);

  EXPECT_FALSE(resident(r).has_value());
  const std::string log = take_log();
  const auto warnings = lines_with(log, kLoadFailed);
  ASSERT_EQ(warnings.size(), 1u) << log;
  // The closing quote right after the label is part of the match: the logged error is the label
  // alone, with no cause appended.
  EXPECT_NE(warnings[0].find("repo=" + r + " error=\"load embeddings from chunk table\""), std::string::npos)
      << log;
  EXPECT_EQ(registered(), 1u);
}

TEST_F(ShardLoaderTest, AnOpenFailureIsLoggedOnceAndALaterCallOpensAgain) {
  const std::string r = repo("blocked");
  // The data directory's place is taken by a file: the database directory cannot be created.
  fs::create_directories(data_dir_.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the load runs.
  std::ofstream(data_dir_) << "not a directory";
  take_log();

  EXPECT_EQ(load(r), ShardLoadOutcome::kOpenFailed);

  std::string log = take_log();
  const auto warnings = lines_with(log, kOpenFailed);
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_NE(warnings[0].find("repo=" + r + " error=\"create db dir"), std::string::npos) << log;
  EXPECT_TRUE(lines_with(log, kLoaded).empty()) << log;
  // Counts warnings of any kind, so the same failure reported a second time under another message
  // would also be caught.
  EXPECT_EQ(lines_with(log, "WARN").size(), 1u) << log;
  // A failed open leaves no entry in the map; that is what lets the load further down open the
  // database afresh.
  EXPECT_EQ(registered(), 0u);
  EXPECT_FALSE(resident(r).has_value());

  fs::remove(data_dir_);
  seed(r, {{"a.rs", 1, 2, packed({1.0f, 2.0f})}});
  EXPECT_EQ(load(r), ShardLoadOutcome::kInstalled);
  EXPECT_EQ(registered(), 1u);
  EXPECT_TRUE(resident(r).has_value());
}

// ---- the handle and the repository text

TEST_F(ShardLoaderTest, ARegisteredHandleIsUsedWhateverTheTextsForm) {
  const std::string key = repo("proj");
  seed(key, {{"a.rs", 1, 2, packed({1.0f, 0.0f})}}, /*generation=*/0);
  // Registers the handle under the normalised path before the load. The local `h` goes away here,
  // but the map keeps its entry.
  run([&]() -> Task<void> {
    auto opening = store::get_or_open_db(handles_, data_dir_, key, 0);
    auto h = co_await std::move(opening);
    EXPECT_TRUE(h.has_value());
  });

  // Another form of the same path. (A handle of another generation is a miss: see the store.)
  const std::string text = key + "//";
  EXPECT_EQ(load(text, /*generation=*/0), ShardLoadOutcome::kInstalled);

  // Still one entry: the load matched the handle although its text ends in two slashes.
  EXPECT_EQ(registered(), 1u);
  // The shard, in contrast, is keyed by the text exactly as given, slashes included, so lookups
  // must use that same text.
  EXPECT_EQ(resident_keys(), (std::vector<std::string>{text}));
  auto s = resident(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(files_of(*s), (std::vector<std::string>{"a.rs"}));
  EXPECT_FALSE(fs::exists(store::index_generation_dir(data_dir_, key, 7)));
}

// ---- fresher writes while a load runs

TEST_F(ShardLoaderTest, AWriteUnderTheRepositoryDuringTheLoadMakesItStale) {
  struct Case {
    const char* name;
    // The fresher write, made under the index's write lock while the load is between its read
    // and its install; and the files resident under the repository afterwards.
    std::function<void(VectorIndex&, const std::string&)> write;
    // Unset when the write leaves no shard under the repository.
    std::optional<std::vector<std::string>> after;
  };
  const std::vector<Case> cases = {
      {"install",
       [](VectorIndex& ix, const std::string& k) { ix.install_shard(k, shard_of("new.rs", 1, 2)); },
       std::vector<std::string>{"new.rs"}},
      {"update",
       [](VectorIndex& ix, const std::string& k) {
         // Nothing is resident under the key at this point, so the update changes no rows, yet it
         // must still count as a fresher write; the removal case checks the same.
         const std::vector<std::string> files{"a.rs"};
         ix.update_repo_files(k, files, {});
       },
       std::nullopt},
      {"removal", [](VectorIndex& ix, const std::string& k) { ix.remove_repo_path(k); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = repo(c.name);
    seed(r, {{"a.rs", 1, 2, packed({1.0f, 0.0f})}, {"b.rs", 3, 4, packed({0.0f, 1.0f})}});
    take_log();

    ShardLoadHooks hooks;
    // The guard is local to the hook and is released when the hook ends, before the load asks for
    // the write lock itself. The references stay valid because `load` blocks until the task is
    // done.
    hooks.before_install = [this, &c, &r]() -> Task<void> {
      auto index = co_await vectors_->write();
      c.write(*index, r);
    };
    EXPECT_EQ(load(r, 0, {}, std::move(hooks)), ShardLoadOutcome::kStale);

    auto s = resident(r);
    EXPECT_EQ(s.has_value(), c.after.has_value());
    if (s && c.after) {
      EXPECT_EQ(files_of(*s), *c.after);
    }
    const std::string log = take_log();
    EXPECT_TRUE(lines_with(log, kInstalled).empty()) << log;
    ASSERT_EQ(lines_with(log, kDiscarded).size(), 1u) << log;
    // Both rows had been read by then; the count is that of the rows thrown away.
    EXPECT_NE(lines_with(log, kDiscarded)[0].find("repo=" + r + " count=2"), std::string::npos);
  }
}

TEST_F(ShardLoaderTest, AWriteUnderAnotherRepositoryDoesNotMakeItStale) {
  const std::string r = repo("mine");
  seed(r, {{"a.rs", 1, 2, packed({1.0f, 0.0f})}});
  ShardLoadHooks hooks;
  hooks.before_install = [this]() -> Task<void> {
    auto index = co_await vectors_->write();
    // Staleness is judged per key: a change elsewhere in the index must not throw away a finished
    // load.
    index->install_shard("/elsewhere", shard_of("x.rs", 1, 2));
  };
  EXPECT_EQ(load(r, 0, {}, std::move(hooks)), ShardLoadOutcome::kInstalled);
  EXPECT_EQ(resident_keys(), (std::vector<std::string>{"/elsewhere", r}));
}

TEST_F(ShardLoaderTest, AShardInstalledBeforeTheLoadBeganIsReplaced) {
  const std::string r = repo("replace");
  seed(r, {{"fresh.rs", 1, 2, packed({1.0f, 0.0f})}});
  // This write precedes the load, so it is not fresher than what the load reads. The three old
  // rows are replaced as a whole, not merged with the new one.
  install(r, shard_of("old.rs", 3, 2));
  EXPECT_EQ(load(r), ShardLoadOutcome::kInstalled);
  auto s = resident(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(files_of(*s), (std::vector<std::string>{"fresh.rs"}));
}

TEST_F(ShardLoaderTest, ALoadAbandonedWhileWaitingForTheWriteLockInstallsNothing) {
  const std::string r = repo("abandon");
  seed(r, {{"a.rs", 1, 2, packed({1.0f, 0.0f})}});
  run([&]() -> Task<void> {
    // The load stops before its install until the write lock is held here (by a long search or
    // an install elsewhere), then waits for that lock and is abandoned while it waits.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    // The flags are shared and captured by value, since the hook runs inside a separately spawned
    // task.
    auto held = std::make_shared<std::atomic<bool>>(false);
    ShardLoadHooks hooks;
    hooks.before_install = [reached, held]() -> Task<void> {
      reached->store(true);
      while (!held->load()) co_await platform::sleep_for(std::chrono::milliseconds(1));
    };
    auto task = load_repo_shard(data_dir_, r, 0, vectors_, handles_, {}, std::move(hooks));
    // Adapts the load to a task without a result. The task is a parameter, so it is owned by the
    // coroutine's frame.
    auto body = [](Task<ShardLoadOutcome> t) -> Task<void> { co_await std::move(t); };
    platform::AbortHandle handle = platform::spawn_abortable(rt_.executor(), body(std::move(task)));
    while (!reached->load()) co_await platform::sleep_for(std::chrono::milliseconds(1));
    {
      auto guard = co_await vectors_->write();
      // Set once the lock is held here and not before, so the load leaves its hook straight into a
      // lock it cannot get.
      held->store(true);
      // The hook polls every millisecond; this pause gives the load time to leave it and queue for
      // the lock.
      co_await platform::sleep_for(std::chrono::milliseconds(20));
      // Aborted while the guard is still held. If the lock were released first, the load could
      // install its shard before the abort reached it.
      handle.abort();
      co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits outside the guard's scope for the task to end, so the checks below cannot run ahead of
    // a late install.
    co_await handle.wait();
  });
  EXPECT_FALSE(resident(r).has_value());
  EXPECT_TRUE(lines_with(take_log(), kInstalled).empty());
}

// ---- eviction after the install

TEST_F(ShardLoaderTest, TheInstallEvictsLeastRecentlyUsedShardsOverTheCap) {
  // Every shard below is 2 rows of dimension 4: 32 bytes of floats.
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::size_t loaded_rows;
    // Keys the eviction must pass over, even when the total then stays above the cap.
    std::vector<std::string> protected_keys;
    // "LOADED" stands for the path of the case's repository, which depends on the temporary
    // directory and is filled in before the comparison.
    std::vector<std::string> resident_after;
  };
  // Three shards take 96 bytes, which a cap of 96 just allows. A cap of 64 drops /old, or /mid if
  // /old is protected; with both protected, nothing goes. In the last case 8 rows take 128 bytes
  // against a cap of 16: the others are evicted, but the shard just loaded stays.
  const std::vector<Case> cases = {
      {"no-cap", 0, 2, {}, {"/old", "/mid", "LOADED"}},
      {"room", 96, 2, {}, {"/old", "/mid", "LOADED"}},
      {"oldest", 64, 2, {}, {"/mid", "LOADED"}},
      {"protected", 64, 2, {"/old"}, {"/old", "LOADED"}},
      {"all-kept", 64, 2, {"/old", "/mid"}, {"/old", "/mid", "LOADED"}},
      {"too-large", 16, 8, {}, {"LOADED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index per case, so that shards of an earlier case do not count towards this cap.
    vectors_ = make_index(c.cap);
    const std::string r = repo(c.name);
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < c.loaded_rows; ++i) {
      std::vector<float> v(4, 0.0f);
      v[i % 4] = 1.0f;
      chunks.push_back({"f.rs", static_cast<std::int64_t>(i), 0, packed(v)});
    }
    seed(r, chunks);
    // Installed first and so the least recently used, which makes it the first candidate for
    // eviction.
    install("/old", shard_of("o.rs", 2, 4));
    install("/mid", shard_of("m.rs", 2, 4));

    EXPECT_EQ(load(r, 0, c.protected_keys), ShardLoadOutcome::kInstalled);

    std::vector<std::string> want = c.resident_after;
    std::replace(want.begin(), want.end(), std::string("LOADED"), r);
    // The order is compared too: the oldest shard comes first and the one just loaded last.
    EXPECT_EQ(resident_keys(), want);
  }
}

}  // namespace
}  // namespace orvane::store
