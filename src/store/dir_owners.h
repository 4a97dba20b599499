// Internal to src/store: which repository key holds each index directory, as the open path and
// every deletion of an index directory must know.
//
// Two repository keys may give one directory name ("/x/my-app" and "/x/my_app"): the first to open
// the directory owns it while any copy of its handle lives (a blocking job's copy included), and
// the other is refused. A deletion reserves the directory while it deletes it: an open meanwhile
// is refused rather than writing into files that are being removed, and a directory that a live
// handle or an open under way holds is never reserved.
//
// Thread safety: every member may be called from any thread; one mutex guards the table and is
// held only for one lookup or change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/base.h"
#include "store/db_handle.h"

namespace orvane::store {

namespace engine {
class Database;
}

class DirOwners {
 public:
  // Claims `dir` for an open by `key`; an error when another key opens it or holds it open, or
  // when the directory is being deleted.
  Status claim(const std::string& dir, const std::string& key);
  // The open by `key` has a handle: the directory is held while any copy of it lives.
  void opened(const std::string& dir, const std::string& key, const DbHandle& handle);
  // The open by `key` ended without a handle (failed or cut short).
  void failed(const std::string& dir, const std::string& key);
  // The key that holds `dir` (a live handle or an open under way), if any.
  std::optional<std::string> holder(const std::string& dir);
  bool in_use(const std::string& dir) { return holder(dir).has_value(); }

  // Reserves `dir` for a deletion when nothing holds it; otherwise the holder's key.
  std::optional<std::string> reserve_removal(const std::string& dir);
  void end_removal(const std::string& dir);

 private:
  struct Owner {
    std::string key;
    std::weak_ptr<engine::Database> handle;
    bool opening = false;
    bool removing = false;
  };
  // Whether `o` still holds its directory.
  static bool holds(const Owner& o) { return o.opening || !o.handle.expired(); }

  std::mutex mu_;  // guards owners_
  std::unordered_map<std::string, Owner> owners_;
};

// The process's one table.
DirOwners& dir_owners();

// A claim of `dir` for an open by `key` that is given up when the open does not publish a handle,
// however its frame ends (failed, or cut short by a time limit or an abort).
class DirClaim {
 public:
  DirClaim(std::string dir, std::string key) : dir_(std::move(dir)), key_(std::move(key)) {}
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim() {
    if (!done_) dir_owners().failed(dir_, key_);
  }
  void opened(const DbHandle& handle) {
    dir_owners().opened(dir_, key_, handle);
    done_ = true;
  }

 private:
  std::string dir_;
  std::string key_;
  bool done_ = false;
};

}  // namespace orvane::store
