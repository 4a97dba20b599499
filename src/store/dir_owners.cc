/*
 * Tracks each index directory's owner as an entry that changes state: claim marks it opening,
 * opened replaces that mark with a weak handle, and failed erases a claim that never got one.
 * reserve_removal and end_removal bracket a deletion in the same table, so a claim made between
 * them is refused. An entry whose handle has expired stays in the table but no longer blocks other
 * keys.
 */
#include "store/dir_owners.h"

#include "store/db_handle_access.h"

namespace orvane::store {

namespace {

std::string quote_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

Status DirOwners::claim(const std::string& dir, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(dir);
  if (it != owners_.end() && it->second.removing) {
    return make_error("index directory " + quote_text(dir) +
                          " is being deleted; refusing to open it for repository " + quote_text(key),
                      ErrorKind::kInvalidArgument);
  }
  // The same key may claim again while its handle lives; another key gets through only once the
  // last handle copy is gone.
  if (it != owners_.end() && it->second.key != key && holds(it->second)) {
    return make_error("index directory " + quote_text(dir) + " is already open for repository " +
                          quote_text(it->second.key) + "; refusing to open it for repository " +
                          quote_text(key) + " (both keys give the directory name " +
                          quote_text(repo_key::sanitize_repo_name(key)) + ")",
                      ErrorKind::kInvalidArgument);
  }
  // Set before a handle exists, the opening flag alone makes holds() true, which keeps
  // reserve_removal away during the open.
  owners_[dir] = Owner{key, {}, true, false};
  return ok();
}

void DirOwners::opened(const std::string& dir, const std::string& key, const DbHandle& handle) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(dir);
  if (it != owners_.end() && it->second.key == key) {
    it->second.handle = DbHandleAccess::weak(handle);
    it->second.opening = false;
  }
}

void DirOwners::failed(const std::string& dir, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(dir);
  // Requiring the opening flag spares an entry whose handle was already published.
  if (it != owners_.end() && it->second.key == key && it->second.opening) owners_.erase(it);
}

std::optional<std::string> DirOwners::holder(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(dir);
  if (it == owners_.end() || !holds(it->second)) return std::nullopt;
  return it->second.key;
}

std::optional<std::string> DirOwners::reserve_removal(const std::string& dir) {
  std::lock_guard lock(mu_);
  // An unknown directory gets a default entry here, which holds nothing and so becomes the
  // reservation.
  auto& o = owners_[dir];
  if (holds(o)) return o.key;
  o = Owner{{}, {}, false, true};
  return std::nullopt;
}

void DirOwners::end_removal(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(dir);
  if (it != owners_.end() && it->second.removing) owners_.erase(it);
}

DirOwners& dir_owners() {
  static DirOwners owners;
  return owners;
}

}  // namespace orvane::store
