// Change detection: which walked files are new, changed or gone compared with the `file_meta` rows
// of the last run, and the file stamp (`stat_file`) that both this comparison and file preparation
// take, so that stored and fresh values are always computed the same way.
//
// Thread safety: pure functions over their arguments (and the file system); blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "indexing/engine.h"
#include "indexing/walker.h"
#include "store/store.h"

namespace orvane::indexing {

struct FileStamp {
  std::string path;
  std::uint64_t mtime = 0;  // whole seconds since the Unix epoch; 0 before it
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct StoredStamp {
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint32_t chunker_version = 0;
};
using StoredStamps = std::unordered_map<std::string, StoredStamp>;

// The stamp of `path`, or nothing when its metadata cannot be read.
std::optional<FileStamp> stat_file(std::string_view path);

// The stored stamps of `file_meta` rows; a later row of a path replaces an earlier one.
StoredStamps stored_stamps_from(const std::vector<store::FileMeta>& rows);
StoredStamps stored_stamps_from(std::vector<store::FileMeta>&& rows);  // takes the paths

// The stored stamps of one repository's `file_meta` rows (`store::blocking::get_all_file_meta`'s
// rows and errors, through `stored_stamps_from`), and the number of rows. Blocking.
struct StoredRows {
  std::uint64_t rows = 0;
  StoredStamps stamps;
};
Result<StoredRows> read_stored_stamps(const store::engine::Database& db, std::string_view repo);

// Created and Modified entries in walk order, then Removed ones. A walked file whose stat fails
// gives no entry and is not reported as removed. Paths compare byte for byte. A long list is
// compared on several threads; the result does not depend on them.
std::vector<FileChange> detect_changes(const std::vector<std::string>& walked, const StoredStamps& stored,
                                       std::uint32_t chunker_version);
// The same over a stamped walk: a file's stamp is the one the walk read, and only a file the walk
// could not stamp is stat'ed again.
std::vector<FileChange> detect_changes(const StampedWalk& walked, const StoredStamps& stored,
                                       std::uint32_t chunker_version);

// Walks the repository (`walk_repo`) and compares the walk with `stored`. Blocking: run it on the
// blocking pool. A root that cannot be walked fails ("repository root not accessible"), never
// gives a removal of every stored file nor an empty change list.
Result<std::vector<FileChange>> walk_and_filter(const std::string& root,
                                                const std::vector<std::string>& custom_extensions,
                                                const std::unordered_set<std::string>& ignore_filenames,
                                                const std::unordered_set<std::string>& ignored_paths,
                                                StoredStamps stored);

// A change list after the run's filter.
struct FilteredChanges {
  std::vector<FileChange> changes;
  // A changed path is a directory now (one moved or copied in): the run walks the repository.
  bool walk = false;
};

// The run's filter over a change list, in its order. A removal passes untested. A creation or
// modification passes when `accepts_changed_path` accepts it. A rejected path that is a regular
// file is dropped and its row stays (the walk may keep what the filter rejects). A rejected path
// that is gone or no longer a regular file (a link, a FIFO, a directory) becomes a removal when it
// has a stored row; when it is a directory now, the run must also walk. A path that is removed or
// gone also removes every stored file below it (a directory deleted or moved away). A creation or
// modification of a file whose stamp equals its stored row (modification time, size, chunker
// version) is dropped, as the walk leaves it, unless the list also removes that path. Blocking
// (stats the paths).
FilteredChanges filter_changes(const ChangeFilter& filter, std::vector<FileChange> changes,
                               const StoredStamps& stored);

}  // namespace orvane::indexing
