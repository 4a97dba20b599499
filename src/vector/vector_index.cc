/*
 * Builds, edits and scans blocks of normalised vectors, one per repository, and decides which of
 * them stay in memory. Rows reach a shard directly or through a block prepared beforehand, under
 * the same rules for empty and odd-length vectors, and removals keep rows, vectors and file
 * indexes in step. A search scores ranges of rows in parallel and selects the best by score and
 * then row, so ties do not depend on how threads split the work. Stamps from one atomic counter
 * order the shards for eviction, while a separate write counter lets a load that began before a
 * later write be refused.
 */
#include "vector/vector_index.h"

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/base.h"
#include "platform/platform.h"
#include "vector/score_kernel.h"

namespace orvane::vector {

namespace {

constexpr std::string_view kTarget = "orvaned::vector";

// Rows per task of the parallel scan: large enough that scheduling costs nothing next to the scan.
constexpr std::size_t kRowsPerTask = 512;

// A score with the row it came from; ordered by score (NaN last), then by row.
struct Scored {
  std::uint32_t row;
  float score;
};

// When neither score goes before the other (equal numbers, or two NaNs) the lower row wins: rows 3
// and 7 at 0.5 come out as 3, 7. Without this tie-break, the partial selections of different
// threads could keep different rows from run to run.
bool scored_before(const Scored& a, const Scored& b) {
  if (score_before(a.score, b.score)) return true;
  if (score_before(b.score, a.score)) return false;
  return a.row < b.row;
}

// Removes every row whose file has `gone[file]` by swap-remove (the order of the rest changes as
// one row at a time would change it), then drops the files no row names any more.
void remove_rows_of(VectorShard& shard, const std::vector<bool>& gone) {
  const std::size_t dim = shard.dim;
  std::size_t i = 0;
  while (i < shard.rows.size()) {
    if (!gone[shard.rows[i].file]) {
      ++i;
      continue;
    }
    // The last row fills the hole and i stays put, because the row moved in has not been checked
    // yet. With rows a, b, c and both a and c gone, c lands in slot 0 and is dropped next, then b
    // lands there and stays.
    const std::size_t last = shard.rows.size() - 1;
    if (i != last) {
      shard.rows[i] = shard.rows[last];
      std::memcpy(shard.data.data() + i * dim, shard.data.data() + last * dim,
                  dim * sizeof(float));
    }
    shard.rows.pop_back();
    shard.data.resize(shard.rows.size() * dim);
  }
  // With dim back at 0, the next row added may fix a new vector length.
  if (shard.rows.empty()) {
    shard.data.clear();
    shard.dim = 0;
  }
  std::vector<bool> used(shard.files.size(), false);
  for (const ShardRow& r : shard.rows) used[r.file] = true;
  if (std::find(used.begin(), used.end(), false) == used.end()) return;
  // Dropping paths renumbers those that stay, so every row has to be rewritten through the
  // returned table. If only b of a, b, c is kept, its rows change from file 1 to file 0. Rows
  // naming a dropped file are already gone by now.
  const std::vector<std::uint32_t> moved = shard.files.retain(used);
  for (ShardRow& r : shard.rows) r.file = moved[r.file];
}

// Removes every row whose file meets `pred`, deciding once per file.
template <class Pred>
void remove_if_swap(VectorShard& shard, Pred pred) {
  // The predicate runs on the distinct paths, not on the rows, so a costly path test is paid once
  // for a file with many rows. The row pass then only looks up a flag.
  std::vector<bool> gone(shard.files.size(), false);
  bool any = false;
  for (std::uint32_t f = 0; f < shard.files.size(); ++f) {
    gone[f] = pred(shard.files[f]);
    any = any || gone[f];
  }
  if (any) remove_rows_of(shard, gone);
}

void warn_dimension(std::size_t expected, std::size_t got, const std::string& file) {
  log::warn(kTarget, "embedding dimension mismatch — skipping chunk",
            {{"expected", expected}, {"got", got}, {"file", file}});
}

bool contains(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// A number goes before NaN, NaN goes before nothing, and two NaNs tie. A bare a > b would make NaN
// tie with every number, which is not the strict weak ordering that the standard sorting and
// selection functions require.
bool score_before(float a, float b) {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  if (an || bn) return !an && bn;
  return a > b;
}

// Works in place. The early return for a zero sum avoids dividing zero by zero, which would turn a
// zero row into NaNs.
void normalize(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum == 0.0f) return;  // NaN compares unequal, so a NaN sum divides (and stays NaN)
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// The keys of the index are views into the strings of this table's own deque. A copied map would
// still point into the other table's strings, so only the paths are copied and the map is built
// anew.
FileTable::FileTable(const FileTable& other) : paths_(other.paths_) { rebuild_index(); }

FileTable& FileTable::operator=(const FileTable& other) {
  if (this != &other) {
    paths_ = other.paths_;
    rebuild_index();
  }
  return *this;
}

void FileTable::rebuild_index() {
  index_.clear();
  index_.reserve(paths_.size());
  for (std::size_t i = 0; i < paths_.size(); ++i) index_.emplace(paths_[i], static_cast<std::uint32_t>(i));
}

// The map key must view the stored string, not the argument, whose storage may end after the call.
// Equal paths get the same index, so rows can be compared by file number.
std::uint32_t FileTable::add(std::string_view path) {
  if (auto it = index_.find(path); it != index_.end()) return it->second;
  const auto i = static_cast<std::uint32_t>(paths_.size());
  paths_.emplace_back(path);
  index_.emplace(paths_.back(), i);
  return i;
}

// Needs one flag per path. Keep flags 0, 1, 1 give the new indexes 0, 0, 1: the first 0 is only a
// filler for the dropped path and looks like a real index, so callers must look up kept paths
// alone.
std::vector<std::uint32_t> FileTable::retain(const std::vector<bool>& keep) {
  std::vector<std::uint32_t> moved(paths_.size(), 0);
  std::deque<std::string> kept;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!keep[i]) continue;
    moved[i] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(std::move(paths_[i]));
  }
  paths_ = std::move(kept);
  // Moving a string can change where its characters live, as with short strings stored inside the
  // object, so the old views must be replaced before the next lookup.
  rebuild_index();
  return moved;
}

// Each vector is copied to the end of the block and normalised there, which leaves the caller's
// rows unchanged. The file is entered in the table only after the length checks, so a file whose
// rows are all skipped leaves no path behind.
void add_rows(VectorShard& shard, std::span<const VectorRow> rows) {
  for (const VectorRow& row : rows) {
    if (row.embedding.empty()) continue;
    if (shard.dim == 0) shard.dim = row.embedding.size();
    if (row.embedding.size() != shard.dim) {
      warn_dimension(shard.dim, row.embedding.size(), row.file);
      continue;
    }
    const std::size_t at = shard.data.size();
    shard.data.insert(shard.data.end(), row.embedding.begin(), row.embedding.end());
    normalize(std::span<float>(shard.data.data() + at, shard.dim));
    shard.rows.push_back(ShardRow{shard.files.add(row.file), row.line_start, row.line_end});
  }
}

void add_rows(VectorShard& shard, std::vector<VectorRow>&& rows) {
  add_prepared_rows(shard, prepare_rows(std::move(rows)));
}

PreparedRows prepare_rows(std::vector<VectorRow>&& rows) {
  PreparedRows out;
  // A first pass sums the sizes, so the block is allocated once and the copies below never make it
  // grow and move.
  std::size_t floats = 0;
  std::size_t usable = 0;
  for (const VectorRow& row : rows) {
    floats += row.embedding.size();
    usable += row.embedding.empty() ? 0 : 1;
  }
  out.data.reserve(floats);
  platform::advise_huge_pages(out.data.data(), out.data.capacity() * sizeof(float));
  out.lengths.reserve(usable);
  out.rows.reserve(usable);
  std::size_t freed = 0;
  for (VectorRow& row : rows) {
    if (row.embedding.empty()) continue;
    const std::size_t at = out.data.size();
    out.data.insert(out.data.end(), row.embedding.begin(), row.embedding.end());
    normalize(std::span<float>(out.data.data() + at, row.embedding.size()));
    out.lengths.push_back(static_cast<std::uint32_t>(row.embedding.size()));
    out.rows.push_back(ShardRow{out.files.add(row.file), row.line_start, row.line_end});
    // Freed as it is copied, so the rows and the block are not both held whole (twice the shard).
    freed += row.embedding.size() * sizeof(float);
    // Swapping with an empty temporary really frees the memory, whereas clear() would keep the
    // capacity. It comes after the last use of the vector and of the file name.
    std::vector<float>().swap(row.embedding);
    std::string().swap(row.file);
    if (freed >= RELEASE_EVERY_BYTES) {
      platform::release_free_pages_now();
      freed = 0;
    }
  }
  // Gives back the remainder, but only for batches that reach the threshold in total. With 64 MiB
  // as the step, a 20 MiB batch makes no release call, while one of 100 MiB makes one on passing
  // 64 MiB and one here.
  if (freed > 0 && floats * sizeof(float) >= RELEASE_EVERY_BYTES) platform::release_free_pages_now();
  return out;
}

GatheredRows::GatheredRows(std::size_t max_block_floats)
    : max_block_floats_(std::max<std::size_t>(max_block_floats, 1)) {}

void GatheredRows::add(std::string_view file, std::uint32_t line_start, std::uint32_t line_end,
                       std::span<const float> v) {
  if (v.empty()) return;
  // A row is never split over two blocks. A block is also never filled past its capacity, so it
  // does not reallocate; room too small for the next row stays unused, and take() closes such gaps
  // by copying only the filled part.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < v.size()) {
    // A new block is as large as everything gathered so far, within the limits. When rows fill the
    // blocks exactly, the sizes run 65536, 65536, 131072, 262144 floats and so on up to the
    // maximum. The inner min keeps the lower bound of the clamp from exceeding the upper one.
    const std::size_t grown = std::clamp(floats_, std::min(GATHER_FIRST_BLOCK_FLOATS, max_block_floats_),
                                         max_block_floats_);
    blocks_.emplace_back().reserve(std::max(grown, v.size()));
  }
  std::vector<float>& block = blocks_.back();
  const std::size_t at = block.size();
  block.insert(block.end(), v.begin(), v.end());
  normalize(std::span<float>(block.data() + at, v.size()));
  floats_ += v.size();
  lengths_.push_back(static_cast<std::uint32_t>(v.size()));
  rows_.push_back(ShardRow{files_.add(file), line_start, line_end});
}

// Only the vectors are copied. Lengths, rows and file table are moved together, so the file
// indexes in the rows stay valid without renumbering.
PreparedRows GatheredRows::take() && {
  PreparedRows out;
  out.data.reserve(floats_);
  platform::advise_huge_pages(out.data.data(), out.data.capacity() * sizeof(float));
  std::size_t freed = 0;
  for (std::vector<float>& block : blocks_) {
    out.data.insert(out.data.end(), block.begin(), block.end());
    // Counts capacity, not filled size, because the whole allocation is what gets freed.
    freed += block.capacity() * sizeof(float);
    std::vector<float>().swap(block);
    if (freed >= RELEASE_EVERY_BYTES) {
      platform::release_free_pages_now();
      freed = 0;
    }
  }
  if (freed > 0 && floats_ * sizeof(float) >= RELEASE_EVERY_BYTES) platform::release_free_pages_now();
  blocks_.clear();
  floats_ = 0;
  out.lengths = std::move(lengths_);
  out.rows = std::move(rows_);
  out.files = std::move(files_);
  return out;
}

void add_prepared_rows(VectorShard& shard, PreparedRows&& rows) {
  if (rows.rows.empty()) return;
  const bool one_length = std::all_of(rows.lengths.begin(), rows.lengths.end(),
                                      [&](std::size_t n) { return n == rows.lengths.front(); });
  // Taking the block over whole is right only if no row would be skipped: with mixed lengths the
  // rejected vectors would stay in the data and shift every later row. The shard must also have no
  // rows, since its file table is overwritten.
  if (shard.rows.empty() && shard.data.empty() && one_length &&
      (shard.dim == 0 || shard.dim == rows.lengths.front())) {
    shard.dim = rows.lengths.front();
    shard.data = std::move(rows.data);
    shard.rows = std::move(rows.rows);
    shard.files = std::move(rows.files);
    return;
  }
  // The prepared files' indexes in the shard, for the files of rows that are added.
  std::vector<std::uint32_t> in_shard(rows.files.size(), 0);
  std::vector<bool> known(rows.files.size(), false);
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::size_t n = rows.lengths[i];
    const float* v = rows.data.data() + at;
    // The offset moves on before the length check, so that a skipped row's floats are stepped over
    // too. Lengths 2, 3, 2 put the vectors at 0, 2 and 5; with dim 2 the middle row is skipped and
    // the third is still read from 5.
    at += n;
    const ShardRow& r = rows.rows[i];
    if (shard.dim == 0) shard.dim = n;
    if (n != shard.dim) {
      warn_dimension(shard.dim, n, rows.files[r.file]);
      continue;
    }
    // A file is entered in the shard at its first accepted row and its index is reused afterwards,
    // which costs one path lookup per file and keeps out files with no accepted row.
    if (!known[r.file]) {
      in_shard[r.file] = shard.files.add(rows.files[r.file]);
      known[r.file] = true;
    }
    shard.data.insert(shard.data.end(), v, v + n);
    shard.rows.push_back(ShardRow{in_shard[r.file], r.line_start, r.line_end});
  }
}

std::vector<VectorHit> search_shard(const VectorShard& shard, std::span<const float> query,
                                    std::size_t k) {
  std::vector<VectorHit> hits;
  const std::size_t n = shard.rows.size();
  if (n == 0 || query.empty() || k == 0 || shard.dim == 0) return hits;
  if (query.size() != shard.dim) {
    log::warn(kTarget, "query dimension differs from the shard's — no hits",
              {{"expected", shard.dim}, {"got", query.size()}});
    return hits;
  }
  // The query is copied because normalising writes in place. Rows and query both have unit length
  // from here on, so the scoring call is given no norms.
  std::vector<float> q(query.begin(), query.end());
  normalize(q);

  const std::size_t dim = shard.dim;
  const float* data = shard.data.data();
  // With k no larger than the number of rows, the iterators at begin() + k below stay within
  // range.
  k = std::min(k, n);

  // Each thread keeps its own best candidates (at most 2k before it trims back to k), so the
  // selection runs in parallel with the scan and only a few k pairs meet at the end.
  tbb::combinable<std::vector<Scored>> local;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      float scores[kRowsPerTask * 2];
                      std::vector<Scored>& best = local.local();
                      // The partitioner may hand over a range longer than its grain size, so the
                      // range is cut into pieces of at most 1024 rows to fit the score buffer on
                      // the stack.
                      for (std::size_t at = r.begin(); at < r.end();) {
                        const std::size_t m = std::min(r.end() - at, std::size(scores));
                        kernel::score_rows(data + at * dim, m, dim, q.data(), scores);
                        for (std::size_t i = 0; i < m; ++i) {
                          best.push_back(Scored{static_cast<std::uint32_t>(at + i), scores[i]});
                        }
                        at += m;
                        // A trimmed row has k better ones in the same list, so it cannot belong to
                        // the final result. Waiting for k + 512 surplus entries spreads the linear
                        // cost of the selection over many rows; with k = 5 the trim happens at 522
                        // entries or more.
                        if (best.size() >= 2 * k + kRowsPerTask) {
                          std::nth_element(best.begin(), best.begin() + k, best.end(),
                                           scored_before);
                          best.resize(k);
                        }
                      }
                    });
  std::vector<Scored> pairs;
  local.combine_each([&](std::vector<Scored>& v) {
    pairs.insert(pairs.end(), v.begin(), v.end());
  });
  if (k < pairs.size()) {
    std::nth_element(pairs.begin(), pairs.begin() + k, pairs.end(), scored_before);
  }
  // There are at least k pairs here: a list that was trimmed has k or more entries, and if none
  // was trimmed all n rows are present. Only the selected k are sorted.
  std::sort(pairs.begin(), pairs.begin() + k, scored_before);

  hits.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const ShardRow& e = shard.rows[pairs[i].row];
    hits.push_back(VectorHit{shard.files[e.file], e.line_start, e.line_end, pairs[i].score});
  }
  return hits;
}

void remove_file(VectorShard& shard, std::string_view file) {
  remove_if_swap(shard, [&](const std::string& f) { return f == file; });
}

void remove_files(VectorShard& shard, std::span<const std::string> files) {
  if (files.empty() || shard.rows.empty()) return;
  if (files.size() == 1) {
    remove_file(shard, files.front());
    return;
  }
  // The set holds views into the caller's strings, so it must not outlive this call. Duplicate
  // names collapse into one entry.
  const std::unordered_set<std::string_view> gone(files.begin(), files.end());
  remove_if_swap(shard, [&](const std::string& f) { return gone.contains(f); });
}

void remove_under_path(VectorShard& shard, std::string_view path) {
  remove_if_swap(shard, [&](const std::string& f) { return paths::path_within_root(f, path); });
}

VectorIndex::VectorIndex(std::uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}
VectorIndex::~VectorIndex() = default;

// The first stamp is 1, which leaves 0 free to mean "not resident" in last_used(). The counter is
// atomic because searches draw stamps while they share the lock with other searches.
std::uint64_t VectorIndex::next_stamp() const { return tick_.fetch_add(1) + 1; }

// The residents are held by pointer, so the result stays valid when the vector grows, until that
// resident itself is erased.
VectorIndex::Resident* VectorIndex::find(std::string_view key) const {
  for (const auto& r : residents_) {
    if (r->key == key) return r.get();
  }
  return nullptr;
}

// The shard is moved out before its resident is destroyed, so the caller decides when the large
// buffers are freed.
VectorShard VectorIndex::erase(std::string_view key) {
  VectorShard out;
  auto it = std::find_if(residents_.begin(), residents_.end(),
                         [&](const std::unique_ptr<Resident>& r) { return r->key == key; });
  if (it == residents_.end()) return out;
  out = std::move((*it)->shard);
  residents_.erase(it);
  return out;
}

// One counter serves all keys, so a later write has a greater epoch whatever its key. The entry
// remains after the shard is dropped, which keeps the write visible to a load still under way.
void VectorIndex::bump_epoch(std::string_view key) {
  epochs_[std::string(key)] = ++epoch_counter_;
}

// Both values come from the same counter and can be compared. If the key was written at 3 and a
// path removal took 5, the result is 5; a following write to the key gives 6.
std::uint64_t VectorIndex::write_epoch(std::string_view key) const {
  auto it = epochs_.find(std::string(key));
  const std::uint64_t own = it == epochs_.end() ? 0 : it->second;
  return std::max(own, removal_epoch_);
}

VectorShard VectorIndex::install_shard(std::string_view key, VectorShard shard,
                                       std::span<const std::string> protected_keys) {
  // Comes before the test for an empty shard, so that a removal also outdates loads that began
  // earlier.
  bump_epoch(key);
  if (shard.empty()) return erase(key);
  const std::uint64_t stamp = next_stamp();
  Resident* r = find(key);
  if (r == nullptr) {
    // A new key goes to the end of the list, while replacing an existing shard keeps its place.
    // That order decides ties between shards in a search over all of them.
    auto fresh = std::make_unique<Resident>();
    fresh->key = std::string(key);
    r = fresh.get();
    residents_.push_back(std::move(fresh));
  }
  VectorShard replaced = std::exchange(r->shard, std::move(shard));
  r->last_used.store(stamp, std::memory_order_relaxed);
  // The key is passed on so that the shard just stored is not evicted itself, even when it is
  // larger than the cap on its own.
  evict_over_cap(key, protected_keys);
  return replaced;
}

bool VectorIndex::install_shard_if_current(std::string_view key, VectorShard shard,
                                           std::uint64_t epoch,
                                           std::span<const std::string> protected_keys) {
  // The comparison and the install must happen under the same exclusive access, or a write could
  // slip in between them. A load that read epoch 3 is refused once the key stands at 4.
  if (write_epoch(key) != epoch) return false;
  install_shard(key, std::move(shard), protected_keys);
  return true;
}

std::uint64_t VectorIndex::resident_bytes() const {
  std::uint64_t total = 0;
  for (const auto& r : residents_) total += r->shard.float_bytes();
  return total;
}

void VectorIndex::evict_over_cap(std::string_view key,
                                 std::span<const std::string> protected_keys) {
  if (cap_bytes_ == 0) return;
  // With a cap of 100 bytes, older shards of 40 and 40 and a new one of 60, the total of 140 drops
  // to 100 when the oldest goes. That is not over the cap, so the second one stays.
  while (resident_bytes() > cap_bytes_) {
    const Resident* victim = nullptr;
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& r : residents_) {
      if (r->key == key || contains(protected_keys, r->key)) continue;
      const std::uint64_t used = r->last_used.load(std::memory_order_relaxed);
      if (victim == nullptr || used < oldest) {
        victim = r.get();
        oldest = used;
      }
    }
    if (victim == nullptr) return;
    erase(std::string(victim->key));
  }
}

void VectorIndex::replace_repo_shard(std::string_view key, std::span<const VectorRow> rows,
                                     std::span<const std::string> protected_keys) {
  VectorShard shard;
  add_rows(shard, rows);
  install_shard(key, std::move(shard), protected_keys);
}

void VectorIndex::update_repo_files(std::string_view key, std::span<const std::string> files,
                                    std::span<const VectorRow> rows,
                                    std::span<const std::string> protected_keys) {
  apply_update(key, files, [&](VectorShard& shard) { add_rows(shard, rows); }, protected_keys);
}

void VectorIndex::update_repo_files_prepared(std::string_view key,
                                             std::span<const std::string> files,
                                             PreparedRows&& rows,
                                             std::span<const std::string> protected_keys) {
  // The rows are moved out inside the callback, which is sound because apply_update calls it at
  // most once. If the shard is not resident, it is not called and the rows stay as they were.
  apply_update(key, files, [&](VectorShard& shard) { add_prepared_rows(shard, std::move(rows)); },
               protected_keys);
}

void VectorIndex::apply_update(std::string_view key, std::span<const std::string> files,
                               const std::function<void(VectorShard&)>& add,
                               std::span<const std::string> protected_keys) {
  // Even a no-op counts as a write: a load that read the database before this update must not
  // install its older rows afterwards.
  bump_epoch(key);
  Resident* r = find(key);
  if (r == nullptr) return;
  const std::uint64_t stamp = next_stamp();
  // Removing first means that new rows of a listed file are not deleted with its old ones. If the
  // removal empties the shard, its dim is reset, so the new rows may have another length.
  remove_files(r->shard, files);
  add(r->shard);
  r->last_used.store(stamp, std::memory_order_relaxed);
  if (r->shard.empty()) {
    erase(key);
    return;
  }
  evict_over_cap(key, protected_keys);
}

void VectorIndex::remove_repo_path(std::string_view key) {
  // Raises the epoch of every key at once, because a load under way for any other repository may
  // contain rows under the removed path, and this index cannot tell which.
  removal_epoch_ = ++epoch_counter_;
  erase(key);
  // The path test runs over each shard's distinct files and stops at the first match. The shards
  // that stay keep their residency order.
  std::erase_if(residents_, [&](const std::unique_ptr<Resident>& r) {
    const FileTable& files = r->shard.files;
    for (std::uint32_t f = 0; f < files.size(); ++f) {
      if (paths::path_within_root(files[f], key)) return true;
    }
    return false;
  });
}

VectorIndex::SearchResult VectorIndex::search_resident_shards(
    std::span<const float> query, std::size_t k, const std::optional<std::string>& repo,
    std::span<const std::string> wanted) const {
  SearchResult out;
  if (repo) {
    const Resident* r = find(*repo);
    if (r == nullptr) {
      out.missing.push_back(*repo);
      return out;
    }
    out.hits = search_shard(r->shard, query, k);
    // A search counts as use even if it found nothing. Relaxed order is enough, since the stamp is
    // only compared as a number and guards no other data.
    r->last_used.store(next_stamp(), std::memory_order_relaxed);
    return out;
  }
  for (const auto& r : residents_) {
    if (r->shard.empty()) continue;
    // Asking each shard for k hits is enough, because no single shard can supply more than k of
    // the overall best.
    std::vector<VectorHit> hits = search_shard(r->shard, query, k);
    r->last_used.store(next_stamp(), std::memory_order_relaxed);
    for (VectorHit& h : hits) out.hits.push_back(std::move(h));
  }
  // Stable: equal scores keep shard order, then row order.
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const VectorHit& a, const VectorHit& b) {
    return score_before(a.score, b.score);
  });
  if (out.hits.size() > k) out.hits.resize(k);
  // Presence is checked for each wanted key in turn, so a missing key listed twice is reported
  // twice. The keys do not limit which shards are searched.
  for (const std::string& w : wanted) {
    if (find(w) == nullptr) out.missing.push_back(w);
  }
  return out;
}

bool VectorIndex::is_resident(std::string_view key) const { return find(key) != nullptr; }

const VectorShard* VectorIndex::shard(std::string_view key) const {
  const Resident* r = find(key);
  return r == nullptr ? nullptr : &r->shard;
}

std::uint64_t VectorIndex::last_used(std::string_view key) const {
  const Resident* r = find(key);
  return r == nullptr ? 0 : r->last_used.load(std::memory_order_relaxed);
}

// The keys are copied, so the list stays usable after its shards are evicted or replaced.
std::vector<std::string> VectorIndex::resident_keys() const {
  std::vector<std::string> keys;
  keys.reserve(residents_.size());
  for (const auto& r : residents_) keys.push_back(r->key);
  return keys;
}

}  // namespace orvane::vector
