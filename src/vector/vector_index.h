// The in-memory vector index: one shard of L2-normalised 32-bit float rows per repository, exact
// cosine search over a shard (scored on the oneTBB pool), and a memory cap above which whole shards
// are dropped, least recently used first. A dropped shard loses nothing: its vectors stay in the
// repository database and are loaded again when a query needs them.
//
// Thread safety: the shard functions have no locking of their own. `VectorIndex` has no lock either;
// its owner keeps it behind a reader-writer lock. `search_resident_shards`, `is_resident` and
// `write_epoch` need only shared access (they write atomics only); every other member needs
// exclusive access. shared_index.h wraps the changes and the search as tasks over the locked index
// that keep the copying, normalising and scanning off the lock and off the I/O threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::vector {

// One row handed to the index: a chunk's identity and its vector as the model produced it.
struct VectorRow {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::vector<float> embedding;  // may be empty: such a row is skipped
};

// The identity of one stored row.
struct VectorEntry {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;

  bool operator==(const VectorEntry&) const = default;
};

// The distinct file paths of a set of rows, each held once, with an index each (in the order they
// were added). A shard of a large repository has a dozen rows per file: its rows name their file by
// index instead of holding a copy of its path each.
class FileTable {
 public:
  FileTable() = default;
  FileTable(const FileTable& other);
  FileTable& operator=(const FileTable& other);
  FileTable(FileTable&&) noexcept = default;
  FileTable& operator=(FileTable&&) noexcept = default;

  // The index of `path`, added when it is not held yet.
  std::uint32_t add(std::string_view path);
  const std::string& operator[](std::uint32_t i) const { return paths_[i]; }
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // Keeps the paths with `keep[i]` set, in their order; returns each old index's new one (the
  // dropped ones map to nothing anyone reads).
  std::vector<std::uint32_t> retain(const std::vector<bool>& keep);

 private:
  void rebuild_index();
  // A deque never moves its elements as it grows, so the views of the index stay valid.
  std::deque<std::string> paths_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// One row's identity inside a shard: its file as an index into the shard's `files`.
struct ShardRow {
  std::uint32_t file = 0;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};

// All rows of one repository. `data` is row-major, `dim` floats per row, one entry in `rows` per
// row; `files` holds exactly the files of the rows. Every stored row has been divided by its L2 norm
// (a zero row is stored as it came).
struct VectorShard {
  std::vector<float> data;
  std::vector<ShardRow> rows;
  FileTable files;
  std::size_t dim = 0;  // 0 while the shard has no rows

  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  const std::string& file_of(std::size_t row) const { return files[rows[row].file]; }
  VectorEntry entry(std::size_t row) const {
    return VectorEntry{file_of(row), rows[row].line_start, rows[row].line_end};
  }
  std::uint64_t float_bytes() const { return static_cast<std::uint64_t>(data.size()) * 4u; }
};

// One search result; `score` is the cosine similarity of query and row.
struct VectorHit {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  float score = 0.0f;
};

// Divides `v` by its L2 norm (sum of squares in f32, in order); a zero vector stays unchanged.
void normalize(std::span<float> v);

// Appends the usable rows: empty embeddings are skipped silently, the first non-empty one fixes
// `dim` while it is 0, rows of another length are skipped with a warning. The second form takes
// the rows over: their file texts are moved, not copied.
void add_rows(VectorShard& shard, std::span<const VectorRow> rows);
void add_rows(VectorShard& shard, std::vector<VectorRow>&& rows);

// Rows made ready for a shard ahead of time (outside the index's lock): every row with a vector,
// in order, its vector already normalised, all vectors in one block. Rows are not checked against
// any dimension yet: `add_prepared_rows` applies the rules of `add_rows` when they are added.
// `prepare_rows` frees each row's vector once it is copied into the block, and gives the freed
// pages back to the system every `RELEASE_EVERY_BYTES` of them (the allocator would keep them for
// seconds, with the whole block beside them).
inline constexpr std::size_t RELEASE_EVERY_BYTES = std::size_t{64} << 20;
struct PreparedRows {
  std::vector<float> data;             // the vectors, one after another
  std::vector<std::uint32_t> lengths;  // floats per row
  std::vector<ShardRow> rows;          // one per row, files indexing `files`
  FileTable files;
  std::size_t size() const { return rows.size(); }
};
PreparedRows prepare_rows(std::vector<VectorRow>&& rows);

// Rows gathered one at a time while a run streams its chunks, made into `PreparedRows` at the end
// of the run. Each vector is normalised and copied into large blocks as it comes, so the caller
// frees its own copy at once: a run that gathers hundreds of thousands of rows holds a few blocks
// instead of one allocation per row (jemalloc keeps a record of about 130 bytes for every page-sized
// allocation that was ever live at the same time, for the rest of the process: 100 MB after a
// repository of 760,000 chunks). Blocks grow from `GATHER_FIRST_BLOCK_FLOATS` floats to
// `max_block_floats` (a row longer than that gets a block of its own). `take` gives the same rows
// as `prepare_rows` of the same rows in the same order: one block, copied from the gathered ones,
// each freed once it is copied (and its pages given back), so the two are not both held whole.
inline constexpr std::size_t GATHER_FIRST_BLOCK_FLOATS = std::size_t{1} << 16;
inline constexpr std::size_t GATHER_MAX_BLOCK_FLOATS = RELEASE_EVERY_BYTES / sizeof(float);
class GatheredRows {
 public:
  GatheredRows() : GatheredRows(GATHER_MAX_BLOCK_FLOATS) {}
  explicit GatheredRows(std::size_t max_block_floats);
  // Adds one row; an empty vector is skipped, as `prepare_rows` skips it.
  void add(std::string_view file, std::uint32_t line_start, std::uint32_t line_end, std::span<const float> v);
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::span<const std::uint32_t> lengths() const { return lengths_; }
  PreparedRows take() &&;

 private:
  std::size_t max_block_floats_;
  std::size_t floats_ = 0;
  std::vector<std::vector<float>> blocks_;
  std::vector<std::uint32_t> lengths_;
  std::vector<ShardRow> rows_;
  FileTable files_;
};
// Adds prepared rows with the result of `add_rows` on the original rows, without normalising
// again; into a shard without rows, rows of one length are moved in whole.
void add_prepared_rows(VectorShard& shard, PreparedRows&& rows);

// At most k hits, best first. No hits for an empty shard, an empty query, k = 0, or a query whose
// length differs from the shard's `dim` (that last case logs one warning). NaN scores rank below
// every number; equal scores keep row order.
std::vector<VectorHit> search_shard(const VectorShard& shard, std::span<const float> query,
                                    std::size_t k);

// Removes every entry of exactly `file` by swap-remove (the order of the rest changes), and the
// files left without rows from `files`. A shard left without entries gets `dim` 0.
void remove_file(VectorShard& shard, std::string_view file);

// Removes every entry whose file is one of `files`, in one pass over the shard (swap-remove).
void remove_files(VectorShard& shard, std::span<const std::string> files);

// Removes every entry whose file is `path` or lies under it (see `paths::path_within_root`).
void remove_under_path(VectorShard& shard, std::string_view path);

// The order of hits: greater score first, NaN last; true when `a` goes before `b`. Ties are broken
// by the caller's own sequence numbers, so the order is total.
bool score_before(float a, float b);

class VectorIndex {
 public:
  // `cap_bytes` bounds the float data of all resident shards (4 bytes per float); 0 means no cap.
  explicit VectorIndex(std::uint64_t cap_bytes);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  std::uint64_t cap_bytes() const { return cap_bytes_; }

  // Stores `shard` under `key` with a fresh stamp, replacing what was there, then evicts over the
  // cap. An empty shard instead removes whatever is resident under `key`. Returns the shard that
  // was resident under `key` (empty when none was), so that the caller can free it after its lock.
  VectorShard install_shard(std::string_view key, VectorShard shard,
                            std::span<const std::string> protected_keys = {});

  // Installs `shard` only when nothing was written under `key` since `epoch` was read with
  // `write_epoch` (a load that began before a fresher install, update or removal is stale).
  // Returns true when the shard was installed (or, being empty, was applied as a removal).
  bool install_shard_if_current(std::string_view key, VectorShard shard, std::uint64_t epoch,
                                std::span<const std::string> protected_keys = {});

  // While the resident float data exceeds the cap, drops the least recently used shard that is
  // neither `key` nor protected. Stops (over the cap) when no such shard is left.
  void evict_over_cap(std::string_view key, std::span<const std::string> protected_keys = {});

  // A new shard from `rows`, installed under `key`.
  void replace_repo_shard(std::string_view key, std::span<const VectorRow> rows,
                          std::span<const std::string> protected_keys = {});

  // On a resident shard: removes the entries of `files` (one pass over the shard, however many
  // files), adds `rows`, stamps it, then evicts over the cap (or drops the shard when it is left
  // empty). A repository whose shard is not resident is left alone: its next search loads the
  // whole shard from the database. `update_repo_files_prepared` takes rows prepared beforehand and does no
  // normalising under the caller's lock.
  void update_repo_files(std::string_view key, std::span<const std::string> files,
                         std::span<const VectorRow> rows,
                         std::span<const std::string> protected_keys = {});
  void update_repo_files_prepared(std::string_view key, std::span<const std::string> files,
                                  PreparedRows&& rows,
                                  std::span<const std::string> protected_keys = {});

  // Drops the shard under exactly `key`, and every other shard that holds an entry under `key`
  // (a repository inside the removed one, or one that contains it): such a shard would read as
  // complete without those rows, while its database still has them. The next search loads it
  // again from its database.
  void remove_repo_path(std::string_view key);

  struct SearchResult {
    std::vector<VectorHit> hits;        // best first, at most k
    std::vector<std::string> missing;   // wanted keys that are not resident
  };
  // With `repo`: searches that shard alone (or names it in `missing`). Without: searches every
  // resident shard, in the order they became resident, and lists the `wanted` keys not resident.
  SearchResult search_resident_shards(std::span<const float> query, std::size_t k,
                                      const std::optional<std::string>& repo,
                                      std::span<const std::string> wanted = {}) const;

  bool is_resident(std::string_view key) const;
  // The shard under `key`, or nullptr; valid until the next exclusive operation.
  const VectorShard* shard(std::string_view key) const;
  std::uint64_t last_used(std::string_view key) const;  // 0 when not resident
  std::vector<std::string> resident_keys() const;        // in residency order
  std::uint64_t resident_bytes() const;

  // A counter of writes (install, replace, update, removal) under `key`; it only grows.
  std::uint64_t write_epoch(std::string_view key) const;

 private:
  struct Resident {
    std::string key;
    VectorShard shard;
    mutable std::atomic<std::uint64_t> last_used{0};
  };

  std::uint64_t next_stamp() const;
  Resident* find(std::string_view key) const;
  // The common part of both update forms; `add` adds the new rows to the resident shard.
  void apply_update(std::string_view key, std::span<const std::string> files,
                    const std::function<void(VectorShard&)>& add,
                    std::span<const std::string> protected_keys);
  // Removes the resident under `key` and returns its shard (empty when none was resident).
  VectorShard erase(std::string_view key);
  void bump_epoch(std::string_view key);

  std::uint64_t cap_bytes_;
  mutable std::atomic<std::uint64_t> tick_{0};
  // Residents in the order they became resident (the order of a search over all shards).
  std::vector<std::unique_ptr<Resident>> residents_;
  std::unordered_map<std::string, std::uint64_t> epochs_;
  std::uint64_t epoch_counter_ = 0;
  // The epoch of the last `remove_repo_path`, which may touch every shard.
  std::uint64_t removal_epoch_ = 0;
};

}  // namespace orvane::vector
