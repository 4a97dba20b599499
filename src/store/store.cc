/*
 * Moves blocking database work off the tasks that ask for it. Each coroutine packs its arguments
 * into a job, hands the job to the blocking pool, where the `blocking::` function of the same name
 * runs, and awaits it, passing the result on unchanged. Nothing is shared between the calls except
 * the database behind the handle.
 */
#include "store/store.h"

#include "store/engine/database.h"

namespace orvane::store {

using platform::spawn_blocking;
using platform::Task;

Task<Status> upsert_file_meta(DbHandle db, FileMeta meta) {
  // The job captures copies, not references, because it runs on another thread; its own copy of
  // the handle goes with it.
  auto job1 = platform::spawn_blocking([db, meta] { return blocking::upsert_file_meta(*db, meta); });
  co_return co_await std::move(job1);
}

Task<Result<std::vector<FileMeta>>> get_all_file_meta(DbHandle db, std::string repo) {
  auto job2 = platform::spawn_blocking([db, repo] { return blocking::get_all_file_meta(*db, repo); });
  co_return co_await std::move(job2);
}

Task<Result<std::optional<std::string>>> get_index_meta(DbHandle db, std::string key) {
  auto job3 = platform::spawn_blocking([db, key] { return blocking::get_index_meta(*db, key); });
  co_return co_await std::move(job3);
}

Task<Status> set_index_meta(DbHandle db, std::string key, std::string value) {
  auto job4 =
      platform::spawn_blocking([db, key, value] { return blocking::set_index_meta(*db, key, value); });
  co_return co_await std::move(job4);
}

Task<Status> delete_index_meta(DbHandle db, std::string key) {
  auto job5 = platform::spawn_blocking([db, key] { return blocking::delete_index_meta(*db, key); });
  co_return co_await std::move(job5);
}

// Returns a bare number and not a Result, so a caller gets no separate error to check.
Task<std::uint32_t> read_db_schema_version(DbHandle db) {
  auto job6 = platform::spawn_blocking([db] { return blocking::read_db_schema_version(*db); });
  co_return co_await std::move(job6);
}

Task<Result<std::int64_t>> count_chunks(DbHandle db) {
  auto job7 = platform::spawn_blocking([db] { return blocking::count_chunks(*db); });
  co_return co_await std::move(job7);
}

Task<Result<std::vector<std::string>>> get_ignored_paths(DbHandle db) {
  auto job8 = platform::spawn_blocking([db] { return blocking::get_ignored_paths(*db); });
  co_return co_await std::move(job8);
}

// `paths` is copied into the job, so the cost of a call grows with the list.
Task<Status> set_ignored_paths(DbHandle db, std::vector<std::string> paths) {
  auto job9 = platform::spawn_blocking([db, paths] { return blocking::set_ignored_paths(*db, paths); });
  co_return co_await std::move(job9);
}

Task<Result<std::vector<ChunkEmbeddingRow>>> load_chunk_embeddings(DbHandle db) {
  auto job10 = platform::spawn_blocking([db] { return blocking::load_chunk_embeddings(*db); });
  co_return co_await std::move(job10);
}

}  // namespace orvane::store
