// The real corpus of the index-run benchmarks: a sample of C headers and Python files copied into
// a tree of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::bench {

// Copies up to max_files .h/.c/.py files of the roots into `tree`, keeping relative paths.
inline std::size_t make_tree(const std::vector<std::string>& roots, std::size_t max_files, const std::filesystem::path& tree) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> all;
  for (const auto& root : roots) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      const auto ext = it->path().extension().string();
      if (ext != ".h" && ext != ".c" && ext != ".py") continue;
      all.emplace_back(it->path(), std::filesystem::path(std::filesystem::path(root).filename()) / std::filesystem::relative(it->path(), root));
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() > max_files) {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> picked;
    const double step = static_cast<double>(all.size()) / static_cast<double>(max_files);
    for (std::size_t i = 0; i < max_files; ++i) picked.push_back(all[static_cast<std::size_t>(i * step)]);
    all = std::move(picked);
  }
  for (const auto& [src, rel] : all) {
    std::error_code ec;
    std::filesystem::create_directories((tree / rel).parent_path(), ec);
    std::filesystem::copy_file(src, tree / rel, std::filesystem::copy_options::overwrite_existing, ec);
  }
  return all.size();
}

}  // namespace orvane::bench
