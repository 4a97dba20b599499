// The repository walker: which files of a repository are indexed.
//
// `walk_repo` lists every indexable file under a repository root: pruned directory names and
// dot-directories are not entered; the settings file (config::is_settings_file_path) is never
// listed; ".ignore" files apply everywhere, ".gitignore" files, the
// repository's "info/exclude" and the global excludes file only inside a git (or jj) working tree;
// ignore files of the root's ancestors apply too. Links are never followed or listed. Directories
// are read by a few threads at once; the list comes out in the order of a one-thread traversal.
//
// `build_gitignore_matcher` builds the `ChangeFilter` of one root (its ".gitignore" and ".ignore"
// as one rule list, whether or not the root is a git working tree), and `accepts_changed_path`
// tests one changed path with it.
//
// Thread safety: plain blocking functions without shared state; a ChangeFilter is immutable and
// may be read from any thread. Log target "orvaned::indexing::walker" (DEBUG lines only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/base.h"
#include "config/config.h"
#include "indexing/ignore.h"

namespace orvane::indexing {

inline constexpr const char* WALKER_LOG_TARGET = "orvaned::indexing::walker";

// The error of a walk whose root is missing, not a directory, or unreadable; the cause holds the
// path and the reason.
inline constexpr const char* ROOT_NOT_ACCESSIBLE = "repository root not accessible";

// Every indexable regular file under `root`, each as `root` joined with its relative path, valid
// UTF-8 only, in traversal order. Fails only when the root itself cannot be walked; problems below
// it are logged at DEBUG and skipped.
Result<std::vector<std::string>> walk_repo(std::string_view root,
                                           const std::vector<std::string>& custom_extensions,
                                           const std::unordered_set<std::string>& ignore_filenames,
                                           const std::unordered_set<std::string>& ignored_paths);

// A walked file's stamp as the walk read it: the status of its directory entry, links not followed.
// `known` is false when that status could not be read or was not a regular file's (the entry
// changed after the directory was listed).
struct WalkStamp {
  std::uint64_t mtime = 0;  // whole seconds since the Unix epoch; 0 before it
  std::uint64_t size = 0;
  bool known = false;
  friend bool operator==(const WalkStamp&, const WalkStamp&) = default;
};

struct StampedWalk {
  std::vector<std::string> paths;     // as `walk_repo` lists them
  std::vector<WalkStamp> stamps;      // one per path
  std::vector<std::string> matching;  // as `walk_repo_matching` lists them, when asked for
};

// `walk_repo`, with the stamp of each listed file read through its open directory (one status call
// of a name, not of the whole path). With `also_matching`, the same traversal also lists in
// `matching` what `walk_repo_matching` with that test lists.
Result<StampedWalk> walk_repo_stamped(
    std::string_view root, const std::vector<std::string>& custom_extensions,
    const std::unordered_set<std::string>& ignore_filenames,
    const std::unordered_set<std::string>& ignored_paths,
    const std::function<bool(std::string_view name)>* also_matching = nullptr);

// The regular files under `root` whose file name `wanted` accepts, in place of the indexable ones,
// walked by the very rules of `walk_repo` (pruned and dot-folders not entered, ignore files,
// `ignore_filenames`, `ignored_paths`, no links), in the same form. Used to find the manifest files
// (package.json, go.mod, ...) that framework detection reads.
Result<std::vector<std::string>> walk_repo_matching(std::string_view root,
                                                    const std::function<bool(std::string_view name)>& wanted,
                                                    const std::unordered_set<std::string>& ignore_filenames,
                                                    const std::unordered_set<std::string>& ignored_paths);

// Whether a file is of an indexed kind: its lower-cased extension is in the built-in table or in
// `custom_extensions` (compared byte for byte), or, without an extension, its lower-cased name is
// "makefile", "justfile" or "dockerfile".
bool is_indexable_path(std::string_view path, const std::vector<std::string>& custom_extensions);

// One entry of the traversal as the entry filter sees it.
struct WalkEntry {
  std::string_view name;  // the file name
  bool is_dir = false;    // a directory (a link never is)
  std::size_t depth = 0;  // 0 for the root, 1 for its entries, ...
};

// The traversal's entry filter: false prunes a directory named "dist", "build", "target", "vendor",
// "__pycache__" or "node_modules", or a directory below the root whose name begins with ".".
bool skip_dir_entry(const WalkEntry& entry);

// The file names of the settings that are never indexed, as a set.
std::unordered_set<std::string> index_ignore_filenames(const config::Settings& settings);

// Whether a component of `path` below `root`, except the last, begins with "." (false for a path
// not under the root).
bool in_hidden_dir(std::string_view root, std::string_view path);
// Whether such a component is one of the pruned directory names.
bool in_pruned_dir(std::string_view root, std::string_view path);

struct ChangeFilter {
  std::string root;
  IgnoreRules matcher;  // the root's ".gitignore", then its ".ignore"
  std::vector<std::string> custom_extensions;
  std::unordered_set<std::string> ignore_filenames;
  std::unordered_set<std::string> ignored_paths;
};

ChangeFilter build_gitignore_matcher(std::string_view root, std::vector<std::string> custom_extensions,
                                     std::unordered_set<std::string> ignore_filenames,
                                     std::unordered_set<std::string> ignored_paths);

// The tests of `accepts_changed_path` that look only at the path: indexable, not in a hidden or
// pruned directory, not an ignored file name or path, not ignored by the filter's rules (a file
// under an ignored directory cannot be re-included), inside the root.
bool passes_change_rules(const ChangeFilter& filter, std::string_view path);

// Whether `path`, without following links, is a regular file inside the filter's root reached
// through real directories only (the walk lists nothing else).
bool is_plain_file_in_root(const ChangeFilter& filter, std::string_view path);

// Whether a created or modified path may be indexed: indexable, not in a hidden or pruned
// directory, not an ignored file name or path, not ignored by the filter's rules (a file under an
// ignored directory cannot be re-included), and its own status, without following links, is a
// regular file inside the root reached through no link.
bool accepts_changed_path(const ChangeFilter& filter, std::string_view path);

}  // namespace orvane::indexing
