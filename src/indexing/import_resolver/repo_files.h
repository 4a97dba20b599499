// The repository's file set and the bounded reader through which code relations read repository
// files (package.json, go.mod, tsconfig.json and the like).
//
// `PathSet` is an insertion-ordered set of path texts with hash lookup: every scan over it visits
// the paths in the order they were added, so results that depend on the first match are the same
// from run to run.
//
// `RepoFileReader` opens only regular files that lie inside one repository root (after following
// symbolic links; every open resolves beneath the root's descriptor, so a folder swapped for a link
// meanwhile cannot lead outside; a path holding a NUL byte is refused), reads at most a fixed number of
// bytes, and hands out text only when it is valid UTF-8. Anything else counts as absent and is logged once
// per path as a warning.
//
// Thread safety: a `PathSet` is not synchronised; it may be read from many threads once filled.
// `RepoFileReader::read` may be called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane::indexing {

class PathSet {
 public:
  PathSet() = default;
  PathSet(std::initializer_list<std::string_view> paths);
  PathSet(const PathSet& other);
  PathSet& operator=(const PathSet& other);
  PathSet(PathSet&&) noexcept = default;
  PathSet& operator=(PathSet&&) noexcept = default;

  // Adds `path` unless it is already a member; true when it was added.
  bool insert(std::string_view path);
  bool contains(std::string_view path) const { return index_.contains(path); }
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }

  // Members in insertion order.
  auto begin() const { return paths_.begin(); }
  auto end() const { return paths_.end(); }

 private:
  void rebuild_index();

  // Owns the texts; the index holds views into them, which stay valid because a deque never moves
  // its elements when it grows at the back.
  std::deque<std::string> paths_;
  std::unordered_set<std::string_view> index_;
};

// Reads one file as UTF-8 text; nothing when it cannot be read.
using TextReader = std::function<std::optional<std::string>(std::string_view path)>;

struct RepoFileReaderOptions {
  // The repository root. Relative paths given to `read` are taken below it; absolute ones must lie
  // inside it.
  std::string root;
  // Files larger than this are not read (they count as absent).
  std::uint64_t max_bytes = 4u << 20;
  // Log target of the warnings.
  std::string log_target = "orvaned::indexing::frameworks";
  // Test hook: called on the slow path (links resolved) with the checked path, just before it is
  // opened; a test swaps a folder for a link here.
  std::function<void(const std::string& resolved)> before_slow_open;
};

class RepoFileReader {
 public:
  explicit RepoFileReader(RepoFileReaderOptions options);
  ~RepoFileReader();
  RepoFileReader(const RepoFileReader&) = delete;
  RepoFileReader& operator=(const RepoFileReader&) = delete;

  // The file's whole content, or nothing when the path lies outside the root, is not a regular
  // file, cannot be opened or read, is larger than `max_bytes`, or is not valid UTF-8.
  std::optional<std::string> read(std::string_view path) const;

  // A `TextReader` that calls `read` on this object, which must outlive it.
  TextReader as_text_reader() const;

 private:
  void warn_once(std::string_view path, std::string_view reason) const;
  // A descriptor of the file, opened only when it resolves inside the root; -1 with `reason` set.
  int open_confined(std::string_view path, std::string& reason) const;

  RepoFileReaderOptions options_;
  std::string real_root_;     // the root with symbolic links resolved; empty when it does not exist
  std::string root_text_;     // the root as given, lexically normalised
  int root_fd_ = -1;          // the root directory, for opening paths beneath it
  mutable std::mutex mutex_;  // guards warned_
  mutable std::unordered_set<std::string> warned_;
};

}  // namespace orvane::indexing
