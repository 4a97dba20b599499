// The repository's file set, and the text readers through which code relations read repository
// files (package.json, go.mod, tsconfig.json and the like).
//
// `PathSet` is an insertion-ordered set of path texts with hash lookup: every scan over it visits
// the paths in the order they were added, so results that depend on the first match are the same
// from run to run.
//
// Repository files are read through `platform::RepoFileReader` (regular files beneath the root,
// reached through no link, opened non-blocking, size-limited, valid UTF-8 only); `text_reader_of`
// turns one into the `TextReader` the detectors and the import resolver take.
//
// Thread safety: a `PathSet` is not synchronised; it may be read from many threads once filled.
// A `TextReader` from `text_reader_of` may be called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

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

// A `TextReader` that reads through `reader` (the one reader of repository files, which opens
// files beneath its root without following links); `reader` must outlive it.
TextReader text_reader_of(const platform::RepoFileReader& reader);

}  // namespace orvane::indexing
