#include "mcp/paths.h"

#include <array>
#include <system_error>

#include "base/base.h"
#include "config/config.h"

namespace orvane::mcp {
namespace fs = std::filesystem;
namespace {

bool is_within(const fs::path& inner, const fs::path& outer) {
  return paths::path_within_root(inner.native(), outer.native(), paths::Separators::kSlash);
}

// Canonical form where the path exists, else the lexically normal absolute form.
fs::path best_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return c;
}

}  // namespace

Result<std::string> join_repo_path(std::string_view root, std::string_view relative) {
  std::string r(root);
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  std::string rel(relative);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  if (rel.empty()) return make_error("empty file path");
  if (rel.front() == '/' || (rel.size() >= 2 && rel[1] == ':')) {
    return make_error("file path must be relative to the repository root: " + std::string(relative));
  }
  std::string joined_rel;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    std::string_view part =
        std::string_view(rel).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "." || part == "..") {
      return make_error("file path must not contain \".\" or \"..\": " + std::string(relative));
    }
    if (!part.empty()) {
      if (!joined_rel.empty()) joined_rel += '/';
      joined_rel += part;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (joined_rel.empty()) return make_error("empty file path");
  if (r.empty()) return joined_rel;
  return r + "/" + joined_rel;
}

Result<fs::path> resolve_under_root(const fs::path& root, const fs::path& joined) {
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) return make_error("cannot resolve repository root " + root.string());
  fs::path cfile = fs::canonical(joined, ec);
  if (ec) return make_error("cannot resolve file " + joined.string());
  if (!is_within(cfile, croot)) {
    return make_error("file lies outside the repository root: " + joined.string());
  }
  return cfile;
}

Status check_auto_add_workspace(const fs::path& workspace, const fs::path& home_dir, const fs::path& data_dir,
                                const fs::path& embeddings_dir) {
  const std::string shown = workspace.string();
  if (!workspace.is_absolute()) return make_error("workspace path is not absolute: " + shown);
  const fs::path w = best_canonical(workspace);
  if (w == w.root_path() || w.relative_path().empty()) {
    return make_error("refusing to index the filesystem root: " + shown);
  }
  // A workspace holding the home directory would walk (and upload) every file of the user, and
  // one holding the data directory would index the index itself.
  if (!home_dir.empty() && is_within(best_canonical(home_dir), w)) {
    return make_error(w == best_canonical(home_dir)
                          ? "refusing to index the home directory itself: " + shown
                          : "refusing to index a folder holding the home directory: " + shown);
  }
  // Folders that hold the index or secrets, whatever the data directory is: the settings file
  // holds the API keys and the embedding cache the vectors of every indexed text. The data
  // directory comes first, so that its answer stays the same in the default layout, where it is
  // the settings folder too.
  struct Guarded {
    fs::path dir;
    std::string_view name;
  };
  const Guarded guarded[] = {
      {data_dir, "the data directory"},
      {home_dir.empty() ? fs::path() : config::settings_path(home_dir).parent_path(), "the settings folder"},
      {embeddings_dir, "the embedding cache"},
  };
  for (const Guarded& g : guarded) {
    if (g.dir.empty()) continue;
    const fs::path dir = best_canonical(g.dir);
    if (is_within(w, dir))
      return make_error("refusing to index inside " + std::string(g.name) + ": " + shown);
    if (is_within(dir, w)) {
      return make_error("refusing to index a folder holding " + std::string(g.name) + ": " + shown);
    }
  }
  // Shared top-level folders: each holds other users' or programs' trees, never one repository.
  static constexpr std::array<std::string_view, 6> kSharedDirs = {"/home", "/tmp", "/opt",
                                                                  "/srv",  "/mnt", "/media"};
  for (std::string_view dir : kSharedDirs) {
    if (w == fs::path(dir) || w == best_canonical(fs::path(dir))) {
      return make_error("refusing to index a top-level system folder: " + shown);
    }
  }
  static constexpr std::array<std::string_view, 12> kSystemDirs = {
      "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib64", "/proc", "/sys", "/dev", "/boot", "/var", "/run"};
  for (std::string_view dir : kSystemDirs) {
    if (is_within(w, fs::path(dir))) {
      return make_error("refusing to index a system directory: " + shown);
    }
  }
  return ok();
}

}  // namespace orvane::mcp
