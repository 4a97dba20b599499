#include "store/shard_loader.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "base/base.h"
#include "store/chunk_rows.h"
#include "store/engine/database.h"
#include "store/rows.h"

namespace orvane::store {

using vector::SharedVectorIndex;
using vector::VectorRow;
using vector::VectorShard;

namespace {

constexpr const char* kIndexingTarget = "orvaned::indexing";
constexpr const char* kVectorTarget = "orvaned::vector";

// Rows are handed to the shard in batches while the read goes on, so the whole result is never
// held beside the shard: peak memory is the shard plus one batch.
constexpr std::size_t kRowsPerBatch = 16;

// Room for `rows` rows of `dim` floats, when that size is representable and can be allocated: a
// reservation is an optimisation, never a reason for the load to fail.
void reserve_rows(VectorShard& shard, std::uint64_t rows, std::size_t dim) {
  if (dim == 0 || rows > shard.data.max_size() / dim) return;
  try {
    shard.data.reserve(static_cast<std::size_t>(rows) * dim);
    shard.rows.reserve(static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  // Hundreds of megabytes touched once from start to end: see `advise_huge_pages`.
  platform::advise_huge_pages(shard.data.data(), shard.data.capacity() * sizeof(float));
}

}  // namespace

Result<LoadedShard> read_repo_shard(const engine::Database& db) {
  LoadedShard out;
  // The shard's float array is allocated once, at its final size when every chunk has a vector of
  // the first one's length: growing it row by row costs about three times the memory traffic
  // (copies and first touches of every larger buffer), more than a counting pass over the records.
  // A failed count only loses the reservation; the read below reports the error.
  const std::uint64_t chunks = db.count("chunk").value_or(0);
  std::vector<VectorRow> batch;
  batch.reserve(kRowsPerBatch);
  auto flush = [&] {
    if (out.shard.dim == 0 && chunks > 0) {
      for (const VectorRow& r : batch) {
        if (!r.embedding.empty()) {
          reserve_rows(out.shard, chunks, r.embedding.size());
          break;
        }
      }
    }
    add_rows(out.shard, std::span<const VectorRow>(batch));
    batch.clear();
  };
  auto st = store::blocking::visit_chunk_embeddings(db, [&](store::ChunkEmbeddingRow&& row) {
    ++out.rows_read;
    // Line numbers keep their low 32 bits; texts and vectors are moved, not copied.
    batch.push_back(VectorRow{std::move(row.file), static_cast<std::uint32_t>(row.line_start),
                              static_cast<std::uint32_t>(row.line_end), std::move(row.embedding)});
    if (batch.size() == kRowsPerBatch) flush();
    return true;
  });
  if (!st) return std::unexpected(st.error());
  flush();
  // Rows without a usable vector leave the reservation oversized; the memory cap counts only the
  // stored floats, so give a large excess back.
  auto& data = out.shard.data;
  if (data.capacity() - data.size() > data.size() / 8) data.shrink_to_fit();
  return out;
}

namespace {

// The load once the database is opened (or has failed to open).
platform::Task<ShardLoadOutcome> load_opened(Result<store::DbHandle> opened, std::string repo,
                                             SharedVectorIndex vectors,
                                             std::vector<std::string> protected_keys, ShardLoadHooks hooks) {
  if (!opened) {
    log::warn(kIndexingTarget, "warm: failed to open DB; skipping repo",
              {{"repo", repo}, {"error", opened.error().text()}});
    co_return ShardLoadOutcome::kOpenFailed;
  }
  store::DbHandle db = std::move(*opened);

  // Read before the rows: any write under `repo` from here on makes this load stale.
  std::uint64_t epoch = 0;
  {
    auto index = co_await vectors->read();
    epoch = index->write_epoch(repo);
  }

  auto job = [db]() -> Result<LoadedShard> {
    try {
      return read_repo_shard(*db);
    } catch (const std::bad_alloc&) {
      return make_error("out of memory while building the vector shard");
    }
  };
  Result<LoadedShard> loaded = co_await platform::spawn_blocking(std::move(job));
  db.reset();  // the registry keeps the database open
  if (!loaded) {
    log::warn(kIndexingTarget, "warm: failed to load shard from DB; skipping repo",
              {{"repo", repo}, {"error", loaded.error().text()}});
    co_return ShardLoadOutcome::kReadFailed;
  }
  log::info(kVectorTarget, "loaded embeddings into VectorIndex", {{"count", loaded->rows_read}});

  VectorShard shard = std::move(loaded->shard);
  if (shard.empty()) co_return ShardLoadOutcome::kNoRows;
  const std::size_t count = shard.size();

  if (hooks.before_install) co_await hooks.before_install();

  bool installed = false;
  {
    auto index = co_await vectors->write();
    // A stale shard is checked here, not only inside the install, so that it is freed after the
    // lock is released rather than while searches wait for it.
    if (index->write_epoch(repo) == epoch) {
      installed = index->install_shard_if_current(repo, std::move(shard), epoch, protected_keys);
    }
    if (installed) {
      log::info(kIndexingTarget, "warm: installed vector shard", {{"repo", repo}, {"count", count}});
    }
  }
  if (!installed) {
    log::info(kIndexingTarget, "warm: vector shard changed while loading; discarding the loaded shard",
              {{"repo", repo}, {"count", count}});
    co_return ShardLoadOutcome::kStale;
  }
  co_return ShardLoadOutcome::kInstalled;
}

}  // namespace

platform::Task<ShardLoadOutcome> load_repo_shard(std::filesystem::path data_dir, std::string repo,
                                                 std::uint32_t generation, SharedVectorIndex vectors,
                                                 store::SharedDbHandleMap handles,
                                                 std::vector<std::string> protected_keys,
                                                 ShardLoadHooks hooks) {
  // The task is built in its own statement: its hook argument must not be a temporary inside the
  // co_await expression (see platform/runtime.h).
  auto opening = store::get_or_open_db(handles, data_dir, repo, generation, std::move(hooks.open));
  Result<store::DbHandle> opened = co_await std::move(opening);
  auto loading = load_opened(std::move(opened), std::move(repo), std::move(vectors),
                             std::move(protected_keys), std::move(hooks));
  co_return co_await std::move(loading);
}

platform::Task<ShardLoadOutcome> load_repo_shard(std::filesystem::path data_dir, std::string repo,
                                                 GenerationSource current, SharedVectorIndex vectors,
                                                 store::SharedDbHandleMap handles,
                                                 std::vector<std::string> protected_keys,
                                                 ShardLoadHooks hooks) {
  auto opening = store::get_or_open_current_db(handles, data_dir, repo, std::move(current));
  Result<store::DbHandle> opened = co_await std::move(opening);
  auto loading = load_opened(std::move(opened), std::move(repo), std::move(vectors),
                             std::move(protected_keys), std::move(hooks));
  co_return co_await std::move(loading);
}

}  // namespace orvane::store
