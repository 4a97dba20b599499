/*
 * Implements the path set as owned strings plus a hash index of views into them, and wraps a
 * repository reader as a callable.
 */
#include "indexing/import_resolver/repo_files.h"

#include <utility>

namespace orvane::indexing {

PathSet::PathSet(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) insert(p);
}

// Copied views would still point into the other set's strings, so the index is built anew.
PathSet::PathSet(const PathSet& other) : paths_(other.paths_) { rebuild_index(); }

PathSet& PathSet::operator=(const PathSet& other) {
  if (this != &other) {
    paths_ = other.paths_;
    rebuild_index();
  }
  return *this;
}

bool PathSet::insert(std::string_view path) {
  if (index_.contains(path)) return false;
  paths_.emplace_back(path);
  // Index the stored string, since the caller's text may not outlive this call.
  index_.insert(paths_.back());
  return true;
}

void PathSet::rebuild_index() {
  index_.clear();
  index_.reserve(paths_.size());
  for (const std::string& p : paths_) index_.insert(p);
}

TextReader text_reader_of(const platform::RepoFileReader& reader) {
  return [&reader](std::string_view path) { return reader.read(path); };
}

}  // namespace orvane::indexing
