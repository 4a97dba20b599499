/*
 * Runs the embedding cache against real files: how names and blobs are formed, what a lookup does
 * with good, damaged and foreign entries, and what a purge removes or leaves. Tests that touch the
 * disk work under their own TempDir and fill it through put_many or by writing files directly.
 * Lookups and writes report trouble through misses and log lines, not errors, so tests that check
 * this start a LogCapture before the call and take its text afterwards. File times are set by
 * hand, which lets the age cases run without waiting.
 */
#include "embedding/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base.h"

namespace orvane::embedding {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Owns a directory for the length of one test and deletes it with its contents at the end of the
// scope, also when a failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A random number joined with the process id keeps test processes running at the same time
    // apart.
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orvane-cache-test-" + std::to_string(rd()) +
                                         std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // Errors are collected here and dropped, because an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    // Gives back the owner's rights on the top directory alone. A test that locks a directory
    // further down must unlock it itself, or the removal below cannot empty it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using LogCapture = log::ScopedCapture;

// Goes around the cache, so a test can place bytes that put_many would never write. The stream is
// a temporary that closes at the end of its statement, so the data is in the file before the next
// call.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets access and modification time to a whole second and drops any fraction, so an age test can
// hit the cutoff exactly. A failed ASSERT in here leaves this helper, not the calling test.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  const struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Leaves out the nanoseconds, so the result can be almost a second earlier than the real time;
// compare it with a margin.
std::chrono::system_clock::time_point mtime_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

TEST(SanitizeModelDir, Table) {
  struct Case {
    const char* model;
    const char* dir;
  };
  // Letters and digits of any script are copied with all their bytes, so the accented and
  // Arabic-Indic characters survive. The byte \xff decodes to no character and turns into a single
  // underscore.
  for (const Case& c : std::vector<Case>{{"voyage-4-lite", "voyage-4-lite"},
                                         {"org/model.large", "org_model_large"},
                                         {"a b\\c:d", "a_b_c_d"},
                                         {"modèle-ß٣", "modèle-ß٣"},
                                         {"x\xff" "y", "x_y"},
                                         {"", ""}}) {
    EXPECT_EQ(sanitize_model_dir(c.model), c.dir) << c.model;
  }
}

TEST(CacheKey, IsLowerHexMd5) {
  // Known digests pin the file names on disk: with another hash, entries already stored would no
  // longer be found. The empty text gets a key like any other.
  EXPECT_EQ(cache_key(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(cache_key("hello"), "5d41402abc4b2a76b9719d911017c592");
}

TEST(DecodeEmbeddingBlob, Table) {
  const float one = 1.0f, minus = -2.5f;
  // Builds the expected bytes from the floats' own memory, the layout the cache stores: two floats
  // of 4 bytes make 8.
  std::string two(8, '\0');
  std::memcpy(two.data(), &one, 4);
  std::memcpy(two.data() + 4, &minus, 4);
  struct Case {
    std::string bytes;
    std::optional<std::vector<float>> want;
  };
  // Lengths 0, 6, 3 and 9 are refused as empty or not a multiple of 4, while 8 bytes give 8 / 4 =
  // 2 floats.
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"abcdef", std::nullopt},
                                         {"abc", std::nullopt},
                                         {two, std::vector<float>{1.0f, -2.5f}},
                                         {two + "x", std::nullopt}}) {
    EXPECT_EQ(decode_embedding_blob(std::as_bytes(std::span(c.bytes.data(), c.bytes.size()))),
              c.want)
        << c.bytes.size();
  }
  EXPECT_EQ(encode_embedding_blob(std::vector<float>{1.0f, -2.5f}), two);
}

TEST(EmbeddingCache, EntryLayout) {
  TempDir tmp;
  auto cache = EmbeddingCache::open(tmp.path(), "org/model");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->dir(), tmp.path() / "org_model");
  // Opening creates the model's directory but no shard; put_many makes a shard when it first
  // writes into it.
  EXPECT_TRUE(fs::is_directory(cache->dir()));
  const std::string key = cache_key("hello");
  // The key starts with 5d, which names the shard, and the file name still carries the whole key,
  // those two digits included.
  EXPECT_EQ(cache->entry_path(key), tmp.path() / "org_model" / "5d" / (key + ".bin"));
}

TEST(EmbeddingCache, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // With a plain file as the root, no directory can be created below it.
  write_bytes(tmp.path() / "file", "x");
  LogCapture cap;
  EXPECT_FALSE(EmbeddingCache::open(tmp.path() / "file", "m"));
  EXPECT_THAT(cap.take(), HasSubstr("embedding cache: failed to create cache dir; disabling cache"));
}

TEST(EmbeddingCache, RoundTripDuplicatesAndModels) {
  TempDir tmp;
  auto a = EmbeddingCache::open(tmp.path(), "model-a");
  auto b = EmbeddingCache::open(tmp.path(), "model-b");
  // Five texts meet four vectors, so put_many stops after min(5, 4) = 4 pairs and "extra" is never
  // written. "empty" is paired with an empty vector and skipped.
  const std::vector<std::string> texts{"one", "two", "one", "empty", "extra"};
  const std::vector<std::vector<float>> vectors{{1, 2}, {3}, {4, 5, 6}, {}};
  a->put_many(texts, vectors);  // "one" written twice: the second replaces the first
  b->put_many(std::vector<std::string>{"one"}, std::vector<std::vector<float>>{{9}});

  // Hits and misses carry positions in this request, not in the list that was stored. Asking for
  // "one" twice gives two hits, at 0 and 3, both with the vector written last.
  auto got = a->get_many(std::vector<std::string>{"one", "missing", "two", "one", "empty", "extra"});
  ASSERT_EQ(got.hits.size(), 3u);
  EXPECT_EQ(got.hits[0], (std::pair<std::size_t, std::vector<float>>{0, {4, 5, 6}}));
  EXPECT_EQ(got.hits[1], (std::pair<std::size_t, std::vector<float>>{2, {3}}));
  EXPECT_EQ(got.hits[2], (std::pair<std::size_t, std::vector<float>>{3, {4, 5, 6}}));
  EXPECT_THAT(got.misses, ElementsAre(1, 4, 5));

  auto other = b->get_many(std::vector<std::string>{"one"});
  ASSERT_EQ(other.hits.size(), 1u);
  EXPECT_EQ(other.hits[0].second, std::vector<float>{9});
  // The key is a hash of the text alone. The model enters through the folder, which is what keeps
  // the two vectors for "one" apart.
  EXPECT_EQ(a->entry_path(cache_key("one")).filename(), b->entry_path(cache_key("one")).filename());

  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".tmp")));
  }
}

TEST(EmbeddingCache, MissesAndBadEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    bool warns;
  };
  // Both damaged files fail to decode, one for having no bytes and one because 6 is not a multiple
  // of 4. A file that does not exist is an ordinary miss and must log nothing.
  for (const Case& c : std::vector<Case>{{"missing", std::nullopt, false},
                                         {"empty", std::string(), true},
                                         {"six bytes", std::string("abcdef"), true}}) {
    TempDir tmp;
    auto cache = EmbeddingCache::open(tmp.path(), "m");
    const fs::path p = cache->entry_path(cache_key("t"));
    if (c.bytes) write_bytes(p, *c.bytes);
    LogCapture cap;
    auto got = cache->get_many(std::vector<std::string>{"t"});
    EXPECT_THAT(got.hits, IsEmpty()) << c.name;
    EXPECT_THAT(got.misses, ElementsAre(0)) << c.name;
    // For the damaged files this shows that the lookup itself deleted them, so a later write
    // starts afresh.
    EXPECT_FALSE(fs::exists(p)) << c.name;
    const std::string logs = cap.take();
    if (c.warns) {
      EXPECT_THAT(logs, HasSubstr("embedding cache: corrupt entry (decode failed); deleting"));
      EXPECT_THAT(logs, HasSubstr(p.string())) << c.name;
    } else {
      EXPECT_THAT(logs, IsEmpty()) << c.name;
    }
  }
}

TEST(EmbeddingCache, ReadErrorIsAMissWithAWarning) {
  TempDir tmp;
  auto cache = EmbeddingCache::open(tmp.path(), "m");
  // A directory can be opened for reading, so it is the file type check after the open that turns
  // it away. It is left in place.
  fs::create_directories(cache->entry_path(cache_key("t")));  // a directory where the file goes
  LogCapture cap;
  auto got = cache->get_many(std::vector<std::string>{"t"});
  EXPECT_THAT(got.misses, ElementsAre(0));
  EXPECT_THAT(cap.take(), HasSubstr("embedding cache: read error; treating as miss"));
}

TEST(EmbeddingCache, OpenRefusesAnEmptyModelName) {
  TempDir tmp;
  LogCapture cap;
  EXPECT_FALSE(EmbeddingCache::open(tmp.path(), ""));
  EXPECT_THAT(cap.take(), HasSubstr("embedding cache: empty model name; disabling cache"));
  // The name is refused before anything is created on disk.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// What a lookup meets at an entry's path that is no entry it wrote: each is a miss, the lookup
// never blocks, and nothing outside the cache is touched.
TEST(EmbeddingCache, EntryThatIsNotASaneRegularFile) {
  struct Case {
    const char* name;
    // Puts the odd object at the entry's path. The second path lies outside the cache and serves
    // the link case alone.
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
    bool entry_removed;  // an oversized regular file is corrupt and deleted; the rest stay
  };
  // The large file has 1 << 20 = 1,048,576 bytes, above the limit of 16384 * 4 = 65,536. That size
  // is a multiple of 4, so without the limit it would decode as a valid vector.
  const std::vector<Case> cases = {
      {"fifo",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
      {"link to a valid entry",
       [](const fs::path& p, const fs::path& outside) {
         // The target is a valid entry of two floats, so a lookup that followed the link would
         // report a hit and fail the test.
         write_bytes(outside, encode_embedding_blob(std::vector<float>{1, 2}));
         fs::create_symlink(outside, p);
       },
       false},
      {"oversized file",
       [](const fs::path& p, const fs::path&) { write_bytes(p, std::string(1 << 20, 'x')); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The cache root is one level down, so that outside.bin can lie beyond it and still be cleaned
    // up with the TempDir.
    auto cache = EmbeddingCache::open(tmp.path() / "cache", "m");
    ASSERT_TRUE(cache);
    const fs::path entry = cache->entry_path(cache_key("t"));
    const fs::path outside = tmp.path() / "outside.bin";
    // The shard has to exist first, since neither mkfifo nor create_symlink makes parent
    // directories.
    fs::create_directories(entry.parent_path());
    c.make(entry, outside);
    LogCapture cap;
    // Runs on a second thread so that a blocked open shows up as a timeout. The future still has
    // to be waited for, which is why a stuck reader is released below before get().
    auto lookup = std::async(std::launch::async,
                             [&] { return cache->get_many(std::vector<std::string>{"t"}); });
    if (lookup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the lookup blocked";
      // Unblock a reader stuck opening the FIFO, so the test can end.
      int w = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK);
      // The descriptor is negative if no reader has the FIFO open. Otherwise, closing this writer
      // gives the reader end of file and lets it return.
      if (w >= 0) ::close(w);
    }
    auto got = lookup.get();
    EXPECT_THAT(got.hits, IsEmpty());
    EXPECT_THAT(got.misses, ElementsAre(0));
    EXPECT_THAT(cap.take(), HasSubstr(entry.string()));
    std::error_code ec;
    // Looks at the link itself; fs::exists would follow it and report on the target.
    const bool present = fs::symlink_status(entry, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(present, !c.entry_removed);
    // Holds in the link case alone. Two floats of 4 bytes are 8, so the target was neither removed
    // nor cut short.
    if (fs::exists(outside)) {
      EXPECT_EQ(fs::file_size(outside), 8u);
    }
  }
}

TEST(EmbeddingCache, HitRefreshesMtimeAndSurvivesPurge) {
  TempDir tmp;
  auto cache = EmbeddingCache::open(tmp.path(), "m");
  cache->put_many(std::vector<std::string>{"hit", "cold"},
                  std::vector<std::vector<float>>{{1}, {2}});
  const auto now = std::chrono::system_clock::now();
  // Forty days is past the 30-day limit used below, so without a lookup both entries would be
  // purged.
  const auto old = now - std::chrono::hours(24 * 40);
  set_mtime(cache->entry_path(cache_key("hit")), old);
  set_mtime(cache->entry_path(cache_key("cold")), old);
  // Reading "hit" moves its modification time to the present, while "cold" keeps the old one.
  auto got = cache->get_many(std::vector<std::string>{"hit"});
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_GT(mtime_of(cache->entry_path(cache_key("hit"))), now - std::chrono::hours(1));

  const auto counts = purge_global(tmp.path(), std::chrono::hours(24 * 30));
  EXPECT_EQ(counts.removed, 1u);
  EXPECT_EQ(counts.failures, 0u);
  EXPECT_TRUE(fs::exists(cache->entry_path(cache_key("hit"))));
  EXPECT_FALSE(fs::exists(cache->entry_path(cache_key("cold"))));
}

TEST(EmbeddingCache, WriteFailureSkipsOnlyThatEntry) {
  TempDir tmp;
  auto cache = EmbeddingCache::open(tmp.path(), "m");
  // Block one shard directory with a plain file.
  const fs::path blocked = cache->entry_path(cache_key("a")).parent_path();
  // The keys of "a" and "b" fall in different shards, so this blocks the first and leaves the
  // second usable.
  write_bytes(blocked, "not a directory");
  LogCapture cap;
  cache->put_many(std::vector<std::string>{"a", "b"}, std::vector<std::vector<float>>{{1}, {2}});
  EXPECT_THAT(cap.take(), HasSubstr("embedding cache: failed to create shard dir; skipping"));
  // Looking up "a" runs into the same plain file in its path, which counts as a read error and so
  // as a miss. "b" was written although the pair before it failed.
  auto got = cache->get_many(std::vector<std::string>{"a", "b"});
  EXPECT_THAT(got.misses, ElementsAre(0));
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].first, 1u);
}

TEST(PurgeGlobal, ByAgeAtTheCutoff) {
  TempDir tmp;
  // A fixed present makes the result independent of the clock. The cutoff is 2,000,000,000 - 1000
  // = 1,999,999,000: a file from 1,999,998,999 goes, while one at exactly the cutoff stays because
  // the comparison is strict. The age of 4,000,000,000 used at the end is larger than the present
  // itself, so the cutoff is held at 0.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000));
  const auto age = std::chrono::seconds(1000);
  struct Case {
    const char* name;
    std::chrono::seconds before_now;
    bool removed;
  };
  const std::vector<Case> cases = {{"older", std::chrono::seconds(1001), true},
                                   {"at cutoff", std::chrono::seconds(1000), false},
                                   {"newer", std::chrono::seconds(10), false}};
  for (const Case& c : cases) write_bytes(tmp.path() / "m" / "ab" / (std::string(c.name) + ".bin"), "abcd");
  for (const Case& c : cases) set_mtime(tmp.path() / "m" / "ab" / (std::string(c.name) + ".bin"), now - c.before_now);
  const auto counts = purge_global(tmp.path(), age, now);
  EXPECT_EQ(counts.removed, 1u);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(tmp.path() / "m" / "ab" / (std::string(c.name) + ".bin")), !c.removed)
        << c.name;
  }
  // A huge age reaching before the epoch keeps everything.
  EXPECT_EQ(purge_global(tmp.path(), std::chrono::seconds(4'000'000'000), now).removed, 0u);
}

TEST(PurgeGlobal, EverythingKeepsOtherFilesAndTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_bytes(root / "m1" / "aa" / "x.bin", "abcd");
  write_bytes(root / "m1" / "bb" / "y.bin", "ab");  // corrupt entries go too
  write_bytes(root / "m2" / "cc" / "z.bin", "abcd");
  write_bytes(root / "m2" / "cc" / ".tmpABCDEF", "abcd");
  write_bytes(root / "m2" / "notes.txt", "keep");
  // A dot in first place starts a hidden name, not an extension, so this file stays. "upper.BIN"
  // stays too, because the extension is compared with case.
  write_bytes(root / "m2" / "dd" / ".bin", "keep");
  write_bytes(root / "m2" / "dd" / "upper.BIN", "keep");
  // Without an age there is no cutoff, so x, y and z all go, whatever their times.
  const auto counts = purge_global(root, std::nullopt);
  EXPECT_EQ(counts.removed, 3u);
  EXPECT_EQ(counts.failures, 0u);
  EXPECT_TRUE(fs::is_directory(root));
  // Directories are removed in the reverse of the order they were found, so aa and bb are gone
  // before m1 is tried. m2 stays because files remain below it.
  EXPECT_FALSE(fs::exists(root / "m1"));
  EXPECT_FALSE(fs::exists(root / "m1" / "aa"));
  EXPECT_TRUE(fs::exists(root / "m2" / "cc" / ".tmpABCDEF"));
  EXPECT_TRUE(fs::exists(root / "m2" / "notes.txt"));
  EXPECT_TRUE(fs::exists(root / "m2" / "dd" / ".bin"));
  EXPECT_TRUE(fs::exists(root / "m2" / "dd" / "upper.BIN"));

  // A root that cannot be opened gives zero counts, and this is not counted as a failure.
  EXPECT_EQ(purge_global(tmp.path() / "does-not-exist", std::nullopt).removed, 0u);
  EXPECT_EQ(purge_global(tmp.path() / "does-not-exist", std::nullopt).failures, 0u);
}

TEST(PurgeGlobal, NeverFollowsLinksOutOfTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  write_bytes(outside / "victim.bin", "abcd");
  write_bytes(outside / "sub" / "deep.bin", "abcd");
  write_bytes(root / "m" / "aa" / "x.bin", "abcd");
  // One link leads to a directory and one to a file with the right extension. The purge examines
  // the links themselves, so it neither enters the first nor deletes the second.
  fs::create_directory_symlink(outside, root / "m" / "linkdir");
  fs::create_symlink(outside / "victim.bin", root / "m" / "aa" / "link.bin");
  const auto counts = purge_global(root, std::nullopt);
  EXPECT_EQ(counts.removed, 1u);
  EXPECT_TRUE(fs::exists(outside / "victim.bin"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "deep.bin"));
  EXPECT_TRUE(fs::is_symlink(root / "m" / "linkdir"));
  EXPECT_TRUE(fs::is_symlink(root / "m" / "aa" / "link.bin"));
  EXPECT_FALSE(fs::exists(root / "m" / "aa" / "x.bin"));
}

TEST(PurgeGlobal, UnreadableDirectoryCountsAFailure) {
  // Permission bits do not stop root from reading, so the failure could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir tmp;
  write_bytes(tmp.path() / "m" / "aa" / "x.bin", "abcd");
  write_bytes(tmp.path() / "m" / "bb" / "y.bin", "abcd");
  // Its parent stays readable, so the walk still finds bb and fails when it opens it.
  fs::permissions(tmp.path() / "m" / "bb", fs::perms::none);
  LogCapture cap;
  const auto counts = purge_global(tmp.path(), std::nullopt);
  // Restored before the checks, because TempDir repairs its top directory alone and could not
  // delete y.bin otherwise.
  fs::permissions(tmp.path() / "m" / "bb", fs::perms::owner_all);
  EXPECT_EQ(counts.removed, 1u);
  // The refused open is the one failure counted. bb also cannot be removed afterwards as it still
  // holds y.bin, but directories that stay are not counted.
  EXPECT_EQ(counts.failures, 1u);
  EXPECT_THAT(cap.take(), HasSubstr("purge_global: read_dir failed"));
}

}  // namespace
}  // namespace orvane::embedding
