/*
 * Builds the key by string edits alone, so the path need not exist on disk.
 */
#include "store/repo_key.h"

namespace orvane::store {

std::string normalize_repo_path(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

}  // namespace orvane::store
