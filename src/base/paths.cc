/*
 * Decides by comparing bytes whether a path text equals a root or lies below it.
 */
#include "base/paths.h"

namespace orvane::paths {

bool path_within_root(std::string_view path, std::string_view root, Separators separators) {
  auto is_sep = [separators](char c) { return c == '/' || (separators == Separators::kBoth && c == '\\'); };
  // Root "/" becomes empty here, and "/x" still matches because its first character is a
  // separator.
  if (!root.empty() && is_sep(root.back())) root.remove_suffix(1);
  if (path.size() < root.size()) return false;
  if (path.substr(0, root.size()) != root) return false;
  if (path.size() == root.size()) return true;
  return is_sep(path[root.size()]);
}

}  // namespace orvane::paths
