#include "indexing/pipeline/change_detection.h"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_set>

#include "base/base.h"
#include "indexing/walker.h"
#include "parsing/parsing.h"

namespace orvane::indexing {

std::optional<FileStamp> stat_file(std::string_view path) {
  struct stat st {};
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const auto secs = st.st_mtim.tv_sec;
  return FileStamp{p, secs < 0 ? 0 : static_cast<std::uint64_t>(secs),
                   static_cast<std::uint64_t>(st.st_size)};
}

namespace {

StoredStamp stored_stamp_of(const store::FileMeta& r) {
  return StoredStamp{static_cast<std::uint64_t>(r.mtime), static_cast<std::uint64_t>(r.size),
                     static_cast<std::uint32_t>(r.chunker_version)};
}

}  // namespace

StoredStamps stored_stamps_from(const std::vector<store::FileMeta>& rows) {
  StoredStamps out;
  out.reserve(rows.size());
  for (const auto& r : rows) out[r.path] = stored_stamp_of(r);
  return out;
}

StoredStamps stored_stamps_from(std::vector<store::FileMeta>&& rows) {
  StoredStamps out;
  out.reserve(rows.size());
  for (auto& r : rows) out.insert_or_assign(std::move(r.path), stored_stamp_of(r));
  rows.clear();
  return out;
}

Result<StoredRows> read_stored_stamps(const store::engine::Database& db, std::string_view repo) {
  // The rows first, then their stamps: a tight pass over the stored bytes, then one over the rows,
  // measured faster than filling the map during the scan (67,901 rows: 32-40 ms against 40-47).
  auto rows = store::blocking::get_all_file_meta(db, repo);
  if (!rows) return std::unexpected(std::move(rows.error()));
  StoredRows out;
  out.rows = rows->size();
  out.stamps = stored_stamps_from(std::move(*rows));
  return out;
}

namespace {

// Walked paths compared per thread in pieces of this many; a shorter list is compared on the
// calling thread alone.
constexpr std::size_t kComparePiece = 4096;

// `stamp_at(i)` gives the stamp of `walked[i]`, or nothing when it cannot be read.
template <class StampAt>
std::vector<FileChange> compare_with_stored(const std::vector<std::string>& walked, StampAt stamp_at,
                                            const StoredStamps& stored, std::uint32_t chunker_version) {
  // What each walked path is, judged apart (a lookup and maybe a status call each), so that a long
  // list is judged on several threads: bit 0 has a stored row, then kCreated or kModified.
  constexpr std::uint8_t kStored = 1, kCreated = 2, kModified = 4;
  std::vector<std::uint8_t> judged(walked.size());
  auto judge = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto it = stored.find(walked[i]);
      std::uint8_t j = it != stored.end() ? kStored : 0;
      const std::optional<WalkStamp> stamp = stamp_at(i);
      if (stamp) {
        if (it == stored.end()) {
          j |= kCreated;
        } else {
          const StoredStamp& s = it->second;
          if (s.chunker_version != chunker_version || s.mtime != stamp->mtime || s.size != stamp->size) {
            j |= kModified;
          }
        }
      }
      judged[i] = j;
    }
  };
  if (walked.size() > kComparePiece) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, walked.size(), kComparePiece),
                      [&](const tbb::blocked_range<std::size_t>& r) { judge(r.begin(), r.end()); });
  } else {
    judge(0, walked.size());
  }
  std::vector<FileChange> out;
  std::size_t found = 0;  // walked paths with a stored row; the walk lists a path once
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const std::uint8_t j = judged[i];
    if (j & kStored) ++found;
    if (j & kCreated) out.push_back({walked[i], ChangeKind::Created});
    if (j & kModified) out.push_back({walked[i], ChangeKind::Modified});
  }
  // Every stored path walked: nothing is gone.
  if (found == stored.size()) return out;
  const std::unordered_set<std::string_view> seen(walked.begin(), walked.end());
  for (const auto& [path, stamp] : stored) {
    if (!seen.contains(path)) out.push_back({path, ChangeKind::Removed});
  }
  return out;
}

std::optional<WalkStamp> stat_stamp(const std::string& path) {
  auto st = stat_file(path);
  if (!st) return std::nullopt;
  return WalkStamp{st->mtime, st->size, true};
}

}  // namespace

std::vector<FileChange> detect_changes(const std::vector<std::string>& walked, const StoredStamps& stored,
                                       std::uint32_t chunker_version) {
  auto stamp_at = [&](std::size_t i) { return stat_stamp(walked[i]); };
  return compare_with_stored(walked, stamp_at, stored, chunker_version);
}

std::vector<FileChange> detect_changes(const StampedWalk& walked, const StoredStamps& stored,
                                       std::uint32_t chunker_version) {
  auto stamp_at = [&](std::size_t i) -> std::optional<WalkStamp> {
    if (i < walked.stamps.size() && walked.stamps[i].known) return walked.stamps[i];
    return stat_stamp(walked.paths[i]);
  };
  return compare_with_stored(walked.paths, stamp_at, stored, chunker_version);
}

Result<std::vector<FileChange>> walk_and_filter(const std::string& root,
                                                const std::vector<std::string>& custom_extensions,
                                                const std::unordered_set<std::string>& ignore_filenames,
                                                const std::unordered_set<std::string>& ignored_paths,
                                                StoredStamps stored) {
  auto walked = walk_repo_stamped(root, custom_extensions, ignore_filenames, ignored_paths);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return detect_changes(*walked, stored, parsing::CHUNKER_VERSION);
}

namespace {

// The stored paths in order, for the files below a directory.
class StoredBelow {
 public:
  explicit StoredBelow(const StoredStamps& stored) : stored_(stored) {}

  // Appends a removal of every stored path below `dir`.
  void append(const std::string& dir, std::vector<FileChange>& out) {
    if (stored_.empty()) return;
    if (sorted_.empty()) {
      sorted_.reserve(stored_.size());
      for (const auto& [path, stamp] : stored_) sorted_.push_back(path);
      std::sort(sorted_.begin(), sorted_.end());
    }
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), prefix);
         it != sorted_.end() && it->starts_with(prefix); ++it) {
      out.push_back(FileChange{std::string(*it), ChangeKind::Removed});
    }
  }

 private:
  const StoredStamps& stored_;
  std::vector<std::string_view> sorted_;
};

// Drops every creation or modification whose file stamps as its stored row does (the same
// modification time, size and chunker version), as the walk does: a run of the same changes has
// indexed it already. A path the list also removes is kept, so that its removal never stands alone
// while the file is there.
void drop_unchanged(std::vector<FileChange>& changes, const StoredStamps& stored) {
  if (stored.empty()) return;
  std::unordered_set<std::string_view> removed;
  for (const auto& c : changes) {
    if (c.kind == ChangeKind::Removed) removed.insert(c.path);
  }
  auto unchanged = [&](const FileChange& c) {
    if (c.kind == ChangeKind::Removed || removed.contains(c.path)) return false;
    auto it = stored.find(c.path);
    if (it == stored.end() || it->second.chunker_version != parsing::CHUNKER_VERSION) return false;
    auto stamp = stat_file(c.path);
    return stamp && stamp->mtime == it->second.mtime && stamp->size == it->second.size;
  };
  std::vector<bool> drop(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) drop[i] = unchanged(changes[i]);
  std::vector<FileChange> kept;
  kept.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(changes[i]));
  }
  changes = std::move(kept);
}

}  // namespace

FilteredChanges filter_changes(const ChangeFilter& filter, std::vector<FileChange> changes,
                               const StoredStamps& stored) {
  FilteredChanges out;
  StoredBelow below(stored);
  for (FileChange& c : changes) {
    if (c.kind == ChangeKind::Removed) {
      if (!stored.contains(c.path)) below.append(c.path, out.changes);
      out.changes.push_back(std::move(c));
      continue;
    }
    if (accepts_changed_path(filter, c.path)) {
      out.changes.push_back(std::move(c));
      continue;
    }
    // The filter reads ignore rules more narrowly than the walk (only the root's two files, in or
    // out of a git working tree), so a regular file it rejects may be one the walk indexes: it is
    // dropped and its row stays. Only a path that is gone or no longer a regular file is removed.
    struct stat st {};
    const bool exists = ::lstat(c.path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) continue;
    if (exists && S_ISDIR(st.st_mode)) {
      // A directory moved or copied in: the walk lists what is below it.
      out.walk = true;
      if (stored.contains(c.path)) out.changes.push_back(FileChange{std::move(c.path), ChangeKind::Removed});
      continue;
    }
    if (stored.contains(c.path)) {
      out.changes.push_back(FileChange{std::move(c.path), ChangeKind::Removed});
    } else {
      below.append(c.path, out.changes);
    }
  }
  drop_unchanged(out.changes, stored);
  return out;
}

}  // namespace orvane::indexing
