// Shard load figures: a repository database of N chunk rows of dimension 1024 (packed embeddings)
// is written through the store, then
//   baseline: a plain read of every chunk record's stored bytes from the same database;
//   decoding only: the store's decoding of the same rows, dropped as they come;
//   read_repo_shard: reading, decoding and normalising the same rows into a shard;
//   load_repo_shard: the whole load (open through the handle registry, epoch, read on the blocking
//   pool, install under the write lock) into a fresh vector index.
// Each is the best of a few runs; the ratio to the baseline is what to compare between machines.
// Usage: shard_load_bench [--rows N]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/repo_key.h"
#include "platform/runtime.h"
#include "platform/sync.h"
#include "store/chunk_rows.h"
#include "store/db.h"
#include "store/index_dirs.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/shard_loader.h"
#include "store/testing/engine.h"

namespace {

namespace engine = orvane::store::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 1024;
constexpr std::size_t kRowsPerInsert = 1000;

// Calls `f` `reps` times and keeps the shortest, so `f` must be repeatable, and anything it adds
// to outside state adds up over the repeats. With no repeats the result is 1e30.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Builds the index lock with whichever constructor the lock type offers: the cap alone, or
// `std::in_place` followed by the cap. `Lock` is a template parameter so that the branch not taken
// is dropped; in a plain function both would have to compile.
template <class Lock = orvane::platform::AsyncRwLock<orvane::vector::VectorIndex>>
std::shared_ptr<Lock> make_index(std::uint64_t cap_bytes) {
  if constexpr (std::is_constructible_v<Lock, std::uint64_t>) {
    return std::make_shared<Lock>(cap_bytes);
  } else {
    return std::make_shared<Lock>(std::in_place, cap_bytes);
  }
}

// Writes `rows` chunks the way the indexing pipeline stores them, at the current schema version.
bool write_database(const fs::path& dir, const std::string& key, std::size_t rows) {
  // Owned by this function and closed on return, before `main` opens the same directory through
  // the handle map.
  auto db = engine::Database::open(dir);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().full().c_str());
    return false;
  }
  // `st` carries the first failure. Each later step runs only while it is good, so the single
  // check after the loop reports the step that went wrong.
  auto st = (*db)->use(orvane::store::DB_NAMESPACE, orvane::repo_key::sanitize_repo_name(key));
  if (st) st = orvane::store::apply_schema(**db);
  if (st) {
    st = orvane::store::blocking::set_index_meta(**db, orvane::store::META_DB_SCHEMA_VERSION,
                                                 std::to_string(orvane::store::DB_SCHEMA_VERSION));
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  // Stops at the first failed insert. The last batch may be short: 2,500 rows go in as 1000, 1000
  // and 500.
  for (std::size_t done = 0; st && done < rows; done += kRowsPerInsert) {
    std::vector<engine::Record> batch;
    for (std::size_t i = done; i < std::min(rows, done + kRowsPerInsert); ++i) {
      for (float& x : v) x = dist(rng);
      engine::Object fields;
      // Rows cycle through 997 file names, so row 997 is back at src/file0.rs and neighbouring
      // rows belong to different files.
      fields.emplace_back("file", engine::Value("src/file" + std::to_string(i % 997) + ".rs"));
      fields.emplace_back("line_start", engine::Value(static_cast<std::int64_t>(i % 500)));
      fields.emplace_back("line_end", engine::Value(static_cast<std::int64_t>(i % 500 + 40)));
      fields.emplace_back("content", engine::Value(std::string(600, 'x')));
      fields.emplace_back("embedding", engine::Value(engine::Bytes{orvane::store::pack_embedding(v)}));
      batch.push_back(engine::Record{engine::RecordId{"chunk", ""}, std::move(fields)});
    }
    st = (*db)->insert("chunk", std::move(batch));
  }
  if (!st) {
    std::fprintf(stderr, "write: %s\n", st.error().full().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 100'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("orvane-shard-bench-" + std::to_string(rd()));
  const fs::path data_dir = root / "data";
  const std::string repo = (root / "repo").string();
  // The directory is derived from the normalised path and generation 0. The open and load calls
  // below get the same `repo` and 0, and must keep doing so to reach the database written here.
  const std::string key = orvane::repo_key::normalize_repo_path(repo);
  const fs::path dir = orvane::store::index_generation_dir(data_dir, key, 0);
  fs::create_directories(dir);

  std::printf("writing %zu rows of dimension %zu...\n", rows, kDim);
  std::fflush(stdout);
  if (!write_database(dir, key, rows)) return 1;

  // A failure inside a timed section sets this and the run goes on, so the figures are still
  // printed and the temporary directory is still removed.
  int rc = 0;
  {
    // Declared first in this block and so destroyed last, after the handle map and the database
    // handle. The block closes before the files are deleted.
    orvane::platform::Runtime rt(2, 2);
    auto handles = std::make_shared<orvane::store::DbHandleMap>();
    orvane::store::DbHandle db;
    // The coroutine refers to locals through the lambda's captures. That holds because the lambda
    // lives to the end of this full expression and `block_on` waits for the task within it.
    rt.block_on([&]() -> orvane::platform::Task<void> {
      auto opening = orvane::store::get_or_open_db(handles, data_dir, repo, 0);
      auto opened = co_await std::move(opening);
      if (opened) db = *opened;
    }());
    if (!db) {
      std::fprintf(stderr, "could not open the database\n");
      return 1;
    }

    const int reps = 3;
    // Writes to a volatile cannot be dropped, so the compiler has to keep the sum and the reads
    // behind it.
    volatile std::size_t sink = 0;
    std::size_t bytes_read = 0;
    const double base = best_seconds(reps, [&] {
      std::size_t n = 0, sum = 0;
      auto st = (*db).scan_raw("chunk", [&](std::string_view, std::string_view value) {
        n += value.size();
        // Reads one byte from the middle of each value so that the stored bytes are really
        // touched. A value must hold at least one byte for the index to be valid.
        sum += static_cast<unsigned char>(value[value.size() / 2]);
        return true;
      });
      if (!st) rc = 1;
      // Assigned and not added, so the printed size is that of one pass and not of all three.
      bytes_read = n;
      sink = sink + sum;
    });

    std::size_t decoded = 0;
    const double decode = best_seconds(reps, [&] {
      std::size_t n = 0;
      auto st =
          orvane::store::blocking::visit_chunk_embeddings(*db, [&](orvane::store::ChunkEmbeddingRow&& row) {
            // Counts floats, not rows: 100,000 rows of 1024 give 102,400,000.
            n += row.embedding.size();
            return true;
          });
      if (!st) rc = 1;
      decoded = n;
    });

    std::size_t entries = 0;
    const double read = best_seconds(reps, [&] {
      auto loaded = orvane::store::read_repo_shard(*db);
      if (!loaded) {
        rc = 1;
        return;
      }
      entries = loaded->shard.size();
    });

    orvane::store::ShardLoadOutcome outcome{};
    const double full = best_seconds(reps, [&] {
      // A new index for each repeat, so that each load installs into an empty one. The handle map
      // is shared by all repeats.
      auto vectors = make_index(0);
      rt.block_on([&]() -> orvane::platform::Task<void> {
        auto task = orvane::store::load_repo_shard(data_dir, repo, 0, vectors, handles, {});
        outcome = co_await std::move(task);
      }());
    });
    // `outcome` holds what the last repeat returned; anything other than an installed shard makes
    // the exit code 1.
    if (outcome != orvane::store::ShardLoadOutcome::kInstalled) rc = 1;

    // Taken as a double for the rates: 100,000 rows in 0.5 s print as 200,000 rows/s.
    const double r = static_cast<double>(rows);
    std::printf("rows %zu, dimension %zu, %.1f MB of stored records\n", rows, kDim,
                static_cast<double>(bytes_read) / 1e6);
    std::printf("  baseline: raw read of the records   %8.3f s  %10.0f rows/s\n", base, r / base);
    std::printf("  decoding the rows only (%zu floats) %8.3f s  %10.0f rows/s  ratio to baseline %.2f\n",
                decoded, decode, r / decode, decode / base);
    std::printf("  read_repo_shard (%zu entries)  %8.3f s  %10.0f rows/s  ratio to baseline %.2f\n", entries,
                read, r / read, read / base);
    std::printf("  load_repo_shard (whole load)        %8.3f s  %10.0f rows/s  ratio to baseline %.2f\n",
                full, r / full, full / base);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
