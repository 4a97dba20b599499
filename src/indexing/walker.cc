/*
 * Lists the files of a repository that should be indexed, and decides for a single changed path
 * whether it qualifies. A walk reads the root on the calling thread, then shares a queue of
 * directories among a few threads; each visit reads one directory, adds its ignore rules to a
 * chain inherited from the parent, and yields files and further directories. The results are
 * joined in an order that does not depend on the threads. For changed paths, a filter is built
 * once from the root's own two ignore files; each path is then checked by name and pattern first,
 * and on disk last.
 */
#include "indexing/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::indexing {

namespace {

namespace fs = std::filesystem;

// Entries are lower case and without the dot, because callers lower-case an extension before they
// look it up.
constexpr std::string_view kExtensions[] = {
    "py",     "js",    "ts",  "tsx",    "jsx",     "rs",     "go",     "java",       "cs",    "cpp",  "c",
    "h",      "hpp",   "cc",  "cxx",    "hxx",     "hh",     "rb",     "php",        "swift", "kt",   "kts",
    "scala",  "ex",    "exs", "clj",    "hs",      "ml",     "lua",    "luau",       "r",     "sh",   "bash",
    "zsh",    "fish",  "ps1", "yaml",   "yml",     "toml",   "json",   "xml",        "html",  "css",  "scss",
    "sass",   "less",  "sql", "proto",  "graphql", "md",     "txt",    "dockerfile", "tf",    "hcl",  "vue",
    "svelte", "astro", "mdx", "prisma", "dart",    "zig",    "nim",    "sol",        "elm",   "jl",   "erl",
    "hrl",    "nix",   "m",   "mm",     "groovy",  "gradle", "pl",     "pm",         "rst",   "wgsl", "glsl",
    "hlsl",   "pas",   "pp",  "dpr",    "lpr",     "dpk",    "liquid",
};
// Adding or removing an extension means changing this number too.
static_assert(std::size(kExtensions) == 84);

// Compared exactly and with case: "build" is pruned, "Build" is not.
constexpr std::string_view kPrunedDirs[] = {"dist",   "build",       "target",
                                            "vendor", "__pycache__", "node_modules"};

bool is_pruned_name(std::string_view name) {
  for (auto p : kPrunedDirs) {
    if (name == p) return true;
  }
  return false;
}

bool in_extension_table(std::string_view ext) {
  for (auto e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// Trailing slashes are dropped first: "a/b/" gives "b". For "/" alone the result is empty.
std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Ignored paths and change patterns are compared with "/" as the only separator.
std::string slashed(std::string_view rel) {
  std::string out(rel);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// "./src//" becomes "src"; a lone "/" is kept, so the file system's root stays usable.
std::string trim_root(std::string_view root) {
  if (root.starts_with("./")) root.remove_prefix(2);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

// The path relative to `root` (trimmed), or nullopt when it is not below it.
std::optional<std::string_view> relative_to(std::string_view root, std::string_view path) {
  // Lets "./src/a.c" match the root "src", whose own "./" `trim_root` has removed.
  if (path.starts_with("./") && !root.starts_with("./")) path.remove_prefix(2);
  // An empty root contains nothing.
  if (root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (root != "/") {
    // The prefix must end at a component: for the root "/a/b", the path "/a/bc" leaves "c" and is
    // rejected. The root "/" has already consumed the slash, so it skips this check.
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The ignore rules that apply in one directory and below it, linked to those of its parent.
struct IgnoreNode {
  // Nodes are not changed once they are linked into a chain, so directories on different threads
  // share their ancestors without a lock.
  std::shared_ptr<const IgnoreNode> parent;
  std::size_t base_len = 0;  // length of this directory's path relative to the root (0: the root)
  std::string prepend;       // for a directory above the root: the root's path relative to it
  bool above_root = false;
  // True when this directory or one above it holds ".git" or ".jj"; without it no ".gitignore"
  // applies.
  bool in_git = false;
  IgnoreRules ignore;                         // ".ignore"
  IgnoreRules git;                            // ".gitignore"
  IgnoreRules exclude;                        // "info/exclude" of a ".git" here
  std::shared_ptr<const IgnoreRules> global;  // the global excludes file, on a node with ".git"
};

// Rewrites a root-relative path as seen from the node's directory, since patterns are relative to
// the file that holds them. With the root /w/r/sub, the node of /w/r has `prepend` "sub" and turns
// "a/x.c" into "sub/a/x.c"; the node of "src" (`base_len` 3) turns "src/x.c" into "x.c". The
// result may point into `scratch`, so it holds only until the next call with that buffer.
std::string_view relative_for(const IgnoreNode& n, std::string_view rel, std::string& scratch) {
  if (n.above_root) {
    scratch.assign(n.prepend);
    // `prepend` is empty when the root is "/", and the path must not gain a leading slash then.
    if (!scratch.empty()) scratch += '/';
    scratch.append(rel);
    return scratch;
  }
  return n.base_len == 0 ? rel : rel.substr(n.base_len + 1);
}

// Precedence: ".ignore" rules (nearest directory first), then ".gitignore" rules (nearest first),
// then the exclude and global rules of the nearest git directory; in each file the last match wins.
IgnoreMatch match_path(const IgnoreNode* node, std::string_view rel, bool is_dir, std::string& scratch) {
  for (const IgnoreNode* n = node; n != nullptr; n = n->parent.get()) {
    if (n->ignore.empty()) continue;
    // Any answer other than `kNone` ends the search, so a rule that re-includes a path in a nearer
    // directory beats an ignore rule farther up.
    if (auto m = n->ignore.match(relative_for(*n, rel, scratch), is_dir); m != IgnoreMatch::kNone) return m;
  }
  // `node` must not be null; `visit` makes a node whenever the chain is empty.
  if (!node->in_git) return IgnoreMatch::kNone;
  for (const IgnoreNode* n = node; n != nullptr; n = n->parent.get()) {
    if (n->git.empty()) continue;
    if (auto m = n->git.match(relative_for(*n, rel, scratch), is_dir); m != IgnoreMatch::kNone) return m;
  }
  for (const IgnoreNode* n = node; n != nullptr; n = n->parent.get()) {
    if (n->exclude.empty() && !n->global) continue;
    const std::string_view sub = relative_for(*n, rel, scratch);
    if (auto m = n->exclude.match(sub, is_dir); m != IgnoreMatch::kNone) return m;
    if (n->global) {
      if (auto m = n->global->match(sub, is_dir); m != IgnoreMatch::kNone) return m;
    }
  }
  return IgnoreMatch::kNone;
}

// A dangling link counts as existing, and any failure of `lstat` counts as absent.
bool exists_no_follow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A few threads read directories at once. Each directory's result is kept apart and the
// results are joined in the order a one-thread traversal (a stack of directories) lists them, so
// the list does not depend on the threads.
constexpr unsigned kMaxWalkThreads = 8;

// The count includes the calling thread: 16 hardware threads give 8, so `run` starts 7 helpers. An
// unknown count (0) means no helpers.
unsigned walk_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, kMaxWalkThreads);
}

// Directory entries are read straight into a buffer of this size, many entries a call.
constexpr std::size_t kDirBufferBytes = 64 * 1024;

// A file's extension (ASCII letters lower-cased) is looked up in the table from a buffer this long.
constexpr std::size_t kShortExtension = 16;

// A time before 1970 becomes 0, as the field is unsigned. Anything but a regular file gets the
// default stamp.
WalkStamp stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return WalkStamp{};
  const auto secs = st.st_mtim.tv_sec;
  return WalkStamp{secs < 0 ? 0 : static_cast<std::uint64_t>(secs), static_cast<std::uint64_t>(st.st_size),
                   true};
}

// One object serves one walk: `run` moves the collected results out. The arguments are kept by
// reference or pointer and must outlive the call.
class Walker {
 public:
  // `wanted` null: the indexable files; else the files whose name it accepts. `stamps`: read each
  // listed file's stamp. `also` not null: the files whose name it accepts are listed apart too.
  Walker(std::string_view root, const std::vector<std::string>& custom_extensions,
         const std::unordered_set<std::string>& ignore_filenames,
         const std::unordered_set<std::string>& ignored_paths,
         const std::function<bool(std::string_view)>* wanted = nullptr, bool stamps = false,
         const std::function<bool(std::string_view)>* also = nullptr)
      : root_(root),
        custom_(custom_extensions),
        ignore_filenames_(ignore_filenames),
        ignored_paths_(ignored_paths),
        wanted_(wanted),
        also_(also),
        stamps_(stamps) {}

  Result<StampedWalk> run() {
    struct stat st;
    // `stat` follows links, so a root that is itself a link to a directory is accepted.
    if (::stat(root_.c_str(), &st) != 0) {
      // `errno` is saved before the message is built, since building it may change the value.
      const int err = errno;
      return make_error(
          Error::labelled(ROOT_NOT_ACCESSIBLE, Error(root_ + ": " + std::strerror(err), ErrorKind::kIo)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return make_error(
          Error::labelled(ROOT_NOT_ACCESSIBLE, Error(root_ + ": not a directory", ErrorKind::kIo)));
    }
    auto top = ancestor_nodes();
    // The root on this thread: only it can fail the walk.
    {
      Scratch scratch;
      DirOut out;
      std::vector<Pending> children;
      Status s = visit(Pending{std::string(), std::move(top), 0}, scratch, out, children);
      if (!s) return make_error(std::move(s.error()));
      // The root's result must be at index 0 before its children are linked to it; `join` starts
      // there as well.
      nodes_.push_back(std::move(out));
      add_children(0, std::move(children));
    }
    // A root without subdirectories to visit starts no threads.
    if (!queue_.empty()) {
      std::vector<std::thread> helpers;
      const unsigned extra = walk_threads() - 1;
      try {
        for (unsigned i = 0; i < extra; ++i) helpers.emplace_back([this] { work(); });
      } catch (...) {
        // Fewer threads than asked for: those that started, and this one, do the work.
      }
      // The calling thread works too, so the walk completes even with no helper.
      work();
      // After the joins no other thread is left, so `failure_` and `nodes_` are read without the
      // lock.
      for (auto& t : helpers) t.join();
      if (failure_) std::rethrow_exception(failure_);
    }
    return join();
  }

 private:
  // A directory still to be read: its path relative to the root (empty for the root), the rules of
  // its parent, and its depth, 0 being the root.
  struct Pending {
    std::string rel;
    std::shared_ptr<const IgnoreNode> node;
    std::size_t depth;
  };
  // The name is kept as an offset and not a pointer, because `names` may move its storage while it
  // grows.
  struct Entry {
    std::uint32_t name;  // offset of the name (NUL-terminated) in Scratch::names
    std::uint32_t size;
    unsigned char type;
  };
  // What one visit lists: its files, and the directories it found, as indexes into nodes_.
  struct DirOut {
    std::vector<std::string> files;
    // When stamps are asked for, `stamps[i]` belongs to `files[i]`.
    std::vector<WalkStamp> stamps;
    std::vector<std::string> matching;
    std::vector<std::size_t> children;
  };
  // One thread's buffers.
  struct Scratch {
    std::vector<Entry> entries;
    std::string names;
    std::string match;
    std::unique_ptr<char[]> dirents;
  };

  // Queues the directories one visit found, under `mu_` or before any helper runs.
  void add_children(std::size_t parent, std::vector<Pending> children) {
    for (Pending& c : children) {
      // Each child gets its result slot as soon as it is found, in listing order. Whichever thread
      // visits it later fills that slot, so the final order is already fixed here.
      const std::size_t id = nodes_.size();
      nodes_.emplace_back();
      nodes_[parent].children.push_back(id);
      queue_.push_back(Job{std::move(c), id});
    }
  }

  void work() {
    Scratch scratch;
    std::unique_lock lock(mu_);
    for (;;) {
      // A worker wakes for a job, for a failure, or when no visit is under way. An empty queue
      // alone is not the end, since a running visit may still add directories.
      cv_.wait(lock, [this] { return !queue_.empty() || busy_ == 0 || failure_; });
      if (failure_ || queue_.empty()) break;
      Job job = std::move(queue_.back());
      queue_.pop_back();
      // Raised under the same lock as the pop; otherwise another worker could see an empty queue
      // with nobody busy and leave too early.
      ++busy_;
      // The directory is read without the lock, which guards only the queue and the result slots.
      lock.unlock();
      DirOut out;
      std::vector<Pending> children;
      std::exception_ptr failed;
      try {
        (void)visit(std::move(job.pending), scratch, out, children);  // below the root: never fails
      } catch (...) {
        // An exception that left a thread's function would end the process, so it is carried to
        // `run`, which rethrows the first one.
        failed = std::current_exception();
      }
      lock.lock();
      --busy_;
      if (failed && !failure_) failure_ = failed;
      // Done under the same lock as the decrement of `busy_`, so no worker sees the visit finished
      // without the directories it found.
      add_children(job.id, std::move(children));
      // Moved field by field, because `add_children` has just filled this slot's `children`, which
      // assigning the whole of `out` would erase.
      nodes_[job.id].files = std::move(out.files);
      nodes_[job.id].stamps = std::move(out.stamps);
      nodes_[job.id].matching = std::move(out.matching);
      // Everyone is woken: several new jobs may be waiting, or this was the last visit and all
      // workers must stop.
      cv_.notify_all();
    }
    cv_.notify_all();
  }

  // The files in the order of a traversal that pops the last queued directory first.
  StampedWalk join() {
    StampedWalk w;
    std::size_t total = 0;
    for (const DirOut& n : nodes_) total += n.files.size();
    w.paths.reserve(total);
    if (stamps_) w.stamps.reserve(total);
    // Children are pushed in listing order and popped from the back. If the root lists A and then
    // B, the result holds the root's files, then B with everything below it, then A.
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      DirOut& n = nodes_[stack.back()];
      stack.pop_back();
      for (auto& f : n.files) w.paths.push_back(std::move(f));
      if (stamps_) w.stamps.insert(w.stamps.end(), n.stamps.begin(), n.stamps.end());
      for (auto& f : n.matching) w.matching.push_back(std::move(f));
      stack.insert(stack.end(), n.children.begin(), n.children.end());
    }
    return w;
  }

  std::string full_path(std::string_view rel) const {
    std::string p = root_;
    if (rel.empty()) return p;
    // The root "/" already ends in a slash, so "/" and "a" give "/a".
    if (p.empty() || p.back() != '/') p += '/';
    p.append(rel);
    return p;
  }

  std::shared_ptr<const IgnoreRules> global_rules() {
    // Several threads may meet a ".git" at the same moment; the file is read once and the rules
    // are shared. The result stays null when there is no such file or it holds no rules.
    std::call_once(global_once_, [this] {
      if (auto file = global_excludes_file()) {
        auto rules = std::make_shared<IgnoreRules>();
        rules->add_file(*file);
        if (!rules->empty()) global_ = std::move(rules);
      }
    });
    return global_;
  }

  // `node.in_git` must be set before the call, because it decides whether ".gitignore" is read.
  // The flags say which files exist, so absent ones are not opened. A file that cannot be read is
  // logged and adds no rules.
  void load_dir_rules(IgnoreNode& node, const std::string& dir, bool has_ignore, bool has_gitignore,
                      bool has_git) {
    const std::string sep = dir.empty() || dir.back() == '/' ? "" : "/";
    if (has_ignore && !node.ignore.add_file(dir + sep + ".ignore")) {
      log::debug(WALKER_LOG_TARGET, "walk error (skipping)",
                 {{"error", dir + sep + ".ignore: cannot be read"}});
    }
    if (node.in_git && has_gitignore && !node.git.add_file(dir + sep + ".gitignore")) {
      log::debug(WALKER_LOG_TARGET, "walk error (skipping)",
                 {{"error", dir + sep + ".gitignore: cannot be read"}});
    }
    if (has_git) {
      if (auto ex = git_exclude_file(dir + sep + ".git")) node.exclude.add_file(*ex);
      node.global = global_rules();
    }
  }

  // The rules of the root's ancestors, outermost first, as the parent chain of the root's node.
  std::shared_ptr<const IgnoreNode> ancestor_nodes() {
    std::error_code ec;
    // "." and ".." are resolved in the text alone, without following links. If the absolute path
    // cannot be formed, the walk goes on without any ancestor rules.
    fs::path abs = fs::absolute(fs::path(root_), ec).lexically_normal();
    if (ec) return nullptr;
    std::string a = abs.string();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    std::vector<std::string> dirs;  // "/" down to the root's parent
    for (fs::path p = fs::path(a).parent_path();; p = p.parent_path()) {
      dirs.push_back(p.string());
      // The file system's root is its own parent, which ends the loop after it has been added.
      if (p == p.parent_path()) break;
    }
    std::shared_ptr<const IgnoreNode> chain;
    bool in_git = false;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      const std::string& d = *it;
      const std::string sep = d.back() == '/' ? "" : "/";
      const bool has_git = exists_no_follow(d + sep + ".git");
      // ".jj" counts like ".git" here, and the state carries on to every directory farther in.
      in_git = in_git || has_git || exists_no_follow(d + sep + ".jj");
      auto node = std::make_shared<IgnoreNode>();
      node->parent = chain;
      node->above_root = true;
      node->in_git = in_git;
      // For the root /w/r/sub and the ancestor /w this cuts 2 + 1 characters and leaves "r/sub".
      node->prepend = a.substr(d.size() + sep.size());
      load_dir_rules(*node, d, exists_no_follow(d + sep + ".ignore"),
                     exists_no_follow(d + sep + ".gitignore"), has_git);
      // Ancestors without rules are left out of the chain, which keeps the search for each path
      // short.
      if (!node->ignore.empty() || !node->git.empty() || !node->exclude.empty() || node->global) {
        chain = std::move(node);
      } else if (chain == nullptr || chain->in_git != in_git) {
        // Only the git state changed: keep it, without rules.
        auto bare = std::make_shared<IgnoreNode>();
        bare->parent = chain;
        bare->above_root = true;
        bare->in_git = in_git;
        chain = std::move(bare);
      }
    }
    return chain;
  }

  // Works in two passes: the directory is read to its end first, then each entry is judged. Only
  // the root (depth 0) can return an error; any other directory that cannot be opened is logged
  // and lists nothing.
  Status visit(Pending p, Scratch& scratch, DirOut& out, std::vector<Pending>& children) {
    const std::string dir = full_path(p.rel);
    // Read with getdents64 into this thread's buffer: no directory stream to allocate and no
    // status call of the directory, as opendir makes.
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
      const int err = errno;
      if (p.depth == 0) {
        return make_error(
            Error::labelled(ROOT_NOT_ACCESSIBLE, Error(dir + ": " + std::strerror(err), ErrorKind::kIo)));
      }
      log::debug(WALKER_LOG_TARGET, "walk error (skipping)", {{"error", dir + ": " + std::strerror(err)}});
      return ok();
    }
    // Allocated on a thread's first visit and reused for its later ones.
    if (!scratch.dirents) scratch.dirents = std::make_unique<char[]>(kDirBufferBytes);
    std::vector<Entry>& entries = scratch.entries;
    std::string& names = scratch.names;
    entries.clear();
    names.clear();
    // Entries come in no useful order, so a rule file may follow files it applies to. That is why
    // nothing is judged before the whole listing is in.
    bool has_ignore = false, has_gitignore = false, has_git = false, has_jj = false;
    for (;;) {
      const ssize_t got = ::getdents64(fd.get(), scratch.dirents.get(), kDirBufferBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // A read error ends the listing, but the entries read so far are still used.
        log::debug(WALKER_LOG_TARGET, "walk error (skipping)",
                   {{"error", dir + ": " + std::strerror(errno)}});
        break;
      }
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(scratch.dirents.get() + at);
        // Records differ in length, and each one states its own.
        at += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        const std::string_view name(n);
        if (name == ".ignore") has_ignore = true;
        if (name == ".gitignore") has_gitignore = true;
        if (name == ".git") has_git = true;
        if (name == ".jj") has_jj = true;
        entries.push_back(Entry{static_cast<std::uint32_t>(names.size()),
                                static_cast<std::uint32_t>(name.size()), e->d_type});
        names.append(name);
        names.push_back('\0');
      }
    }
    // The directory stays open for the status calls of its entries, made by name.
    const int dfd = fd.get();

    std::shared_ptr<const IgnoreNode> node = p.node;
    const bool parent_git = node != nullptr && node->in_git;
    const bool in_git = parent_git || has_git || has_jj;
    // Most directories change nothing and share their parent's node. A new one is made for new
    // rules, for a changed git state, or when there is no node yet, so `node` is not null from
    // here on.
    if (node == nullptr || has_ignore || (in_git && has_gitignore) || has_git || in_git != parent_git) {
      auto fresh = std::make_shared<IgnoreNode>();
      fresh->parent = node;
      fresh->base_len = p.rel.size();
      fresh->in_git = in_git;
      load_dir_rules(*fresh, dir, has_ignore, has_gitignore, has_git);
      node = std::move(fresh);
    }
    // A path joined by "/" is valid UTF-8 exactly when both of its sides are.
    const bool dir_utf8 = text::is_valid_utf8(dir);
    // Asked once per directory, so that the loop pays nothing for each file when debug logging is
    // off.
    const bool log_files = log::enabled(WALKER_LOG_TARGET, log::Level::kDebug);

    std::string child_rel;
    for (const Entry& e : entries) {
      const char* cname = names.data() + e.name;
      const std::string_view name(cname, e.size);
      child_rel.assign(p.rel);
      if (!child_rel.empty()) child_rel += '/';
      child_rel += name;
      unsigned char type = e.type;
      struct stat st;
      bool have_st = false;
      // Some file systems do not report an entry's type, so it is looked up here without following
      // links. Anything that is neither a directory nor a regular file is marked as a link, which
      // neither branch below handles.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          log::debug(WALKER_LOG_TARGET, "walk error (skipping)",
                     {{"error", full_path(child_rel) + ": " + std::strerror(errno)}});
          continue;
        }
        have_st = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // Despite its name, `skip_dir_entry` returns true for an entry to keep.
        if (!skip_dir_entry(WalkEntry{name, true, p.depth + 1})) continue;
        // An ignored directory is not queued, so no rule can re-include a file below it.
        if (match_path(node.get(), child_rel, true, scratch.match) == IgnoreMatch::kIgnore) continue;
        children.push_back(Pending{child_rel, node, p.depth + 1});
      } else if (type == DT_REG) {
        // A `wanted_` predicate replaces the extension test completely. The tests on the bare name
        // come first because they are cheaper than matching patterns.
        const bool listed = wanted_ != nullptr ? (*wanted_)(name) : is_indexable_path(name, custom_);
        const bool also = also_ != nullptr && (*also_)(name);
        if (!listed && !also) continue;
        if (match_path(node.get(), child_rel, false, scratch.match) == IgnoreMatch::kIgnore) continue;
        if (!ignore_filenames_.empty() && ignore_filenames_.contains(std::string(name))) continue;
        if (!ignored_paths_.empty() && ignored_paths_.contains(slashed(child_rel))) continue;
        std::string full = full_path(child_rel);
        if (config::is_settings_file_path(full)) continue;
        if (log_files) log::debug(WALKER_LOG_TARGET, "discovered file", {{"path", full}});
        // Paths that are not valid UTF-8 are left out of both lists.
        if (!dir_utf8 || !text::is_valid_utf8(name)) continue;
        // Copied, since the same file may also go into `files`, which takes the string by move.
        if (also) out.matching.push_back(full);
        if (!listed) continue;
        out.files.push_back(std::move(full));
        if (stamps_) {
          // The status from the type lookup is reused when there is one. If the call fails, a
          // default stamp is still added, so the two lists stay aligned.
          if (!have_st) have_st = ::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) == 0;
          out.stamps.push_back(have_st ? stamp_of(st) : WalkStamp{});
        }
      }
      // Links, sockets, FIFOs and devices are not indexed.
    }
    return ok();
  }

  struct Job {
    Pending pending;
    std::size_t id;
  };

  std::string root_;
  const std::vector<std::string>& custom_;
  const std::unordered_set<std::string>& ignore_filenames_;
  const std::unordered_set<std::string>& ignored_paths_;
  const std::function<bool(std::string_view)>* wanted_;
  const std::function<bool(std::string_view)>* also_;
  const bool stamps_;
  std::once_flag global_once_;
  std::shared_ptr<const IgnoreRules> global_;

  std::mutex mu_;  // guards what follows, once helper threads run
  std::condition_variable cv_;
  std::deque<DirOut> nodes_;  // a directory's result by its index; 0 is the root
  std::vector<Job> queue_;    // directories not yet visited
  // Together with an empty `queue_`, zero means that the walk is finished.
  std::size_t busy_ = 0;      // visits under way
  std::exception_ptr failure_;
};

}  // namespace

// If the name has a dot anywhere but at its start, only the part after the last dot counts:
// "web.Dockerfile" passes through the table entry "dockerfile", while "Dockerfile.dev" is judged
// by "dev". Other names, including ".gitignore", must equal one of three fixed names. Custom
// extensions are compared with the lower-cased extension, so they must be lower case and without a
// dot.
bool is_indexable_path(std::string_view path, const std::vector<std::string>& custom_extensions) {
  const std::string_view name = file_name_of(path);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = name.substr(dot + 1);
    // A short ASCII extension lower-cases byte by byte, as to_lower_unicode does it.
    if (ext.size() <= kShortExtension &&
        std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      char buf[kShortExtension];
      for (std::size_t i = 0; i < ext.size(); ++i)
        buf[i] = (ext[i] >= 'A' && ext[i] <= 'Z') ? ext[i] + 32 : ext[i];
      const std::string_view lower(buf, ext.size());
      if (in_extension_table(lower)) return true;
      for (const auto& c : custom_extensions) {
        if (c == lower) return true;
      }
      return false;
    }
    // Longer or non-ASCII extensions need Unicode lower-casing, which is only tried on valid
    // UTF-8.
    if (!text::is_valid_utf8(ext)) return false;
    const std::string lower = text::to_lower_unicode(ext);
    if (in_extension_table(lower)) return true;
    for (const auto& c : custom_extensions) {
      if (c == lower) return true;
    }
    return false;
  }
  if (!text::is_valid_utf8(name)) return false;
  const std::string lower = text::to_lower_unicode(name);
  return lower == "makefile" || lower == "justfile" || lower == "dockerfile";
}

// Returns true when the walk should keep the entry and false when it should leave the directory
// out.
bool skip_dir_entry(const WalkEntry& entry) {
  if (!entry.is_dir) return true;
  // A name that is not valid UTF-8 is treated as empty, so it is neither pruned nor hidden.
  const std::string_view name = text::is_valid_utf8(entry.name) ? entry.name : std::string_view();
  if (is_pruned_name(name)) return false;
  // Depth 0 is exempt, so a repository whose own directory starts with a dot can still be walked.
  if (entry.depth > 0 && !name.empty() && name.front() == '.') return false;
  return true;
}

std::unordered_set<std::string> index_ignore_filenames(const config::Settings& settings) {
  return {settings.index_ignore_filenames.begin(), settings.index_ignore_filenames.end()};
}

Result<std::vector<std::string>> walk_repo(std::string_view root,
                                           const std::vector<std::string>& custom_extensions,
                                           const std::unordered_set<std::string>& ignore_filenames,
                                           const std::unordered_set<std::string>& ignored_paths) {
  Walker w(root, custom_extensions, ignore_filenames, ignored_paths);
  auto walked = w.run();
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(walked->paths);
}

// `also_matching` may be null. Otherwise it is called from several threads at once, so it must
// tolerate that.
Result<StampedWalk> walk_repo_stamped(std::string_view root,
                                      const std::vector<std::string>& custom_extensions,
                                      const std::unordered_set<std::string>& ignore_filenames,
                                      const std::unordered_set<std::string>& ignored_paths,
                                      const std::function<bool(std::string_view name)>* also_matching) {
  Walker w(root, custom_extensions, ignore_filenames, ignored_paths, nullptr, true, also_matching);
  return w.run();
}

// `wanted` receives the bare file name and may run on several threads at the same time. Ignore
// rules and the two ignore sets still apply to the files it accepts.
Result<std::vector<std::string>> walk_repo_matching(std::string_view root,
                                                    const std::function<bool(std::string_view name)>& wanted,
                                                    const std::unordered_set<std::string>& ignore_filenames,
                                                    const std::unordered_set<std::string>& ignored_paths) {
  // A named variable because the walker keeps a reference to it; a temporary would be gone before
  // `run`.
  const std::vector<std::string> no_extensions;
  Walker w(root, no_extensions, ignore_filenames, ignored_paths, &wanted);
  auto walked = w.run();
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(walked->paths);
}

namespace {

// The directory components of `path` below `root` (all but the file name), or none.
template <class F>
bool any_dir_component(std::string_view root, std::string_view path, F pred) {
  // The result is a view into `path`, not into the trimmed root, so it survives the temporary
  // string.
  auto rel = relative_to(trim_root(root), path);
  if (!rel) return false;
  std::string_view rest = *rel;
  // For the root "/r" and "/r/a/b/x.c", `pred` sees "a" and then "b", but not "x.c".
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    if (pred(rest.substr(0, slash))) return true;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

// A path outside the root gives false, as does a dotted component that is not valid UTF-8, in line
// with `skip_dir_entry`.
bool in_hidden_dir(std::string_view root, std::string_view path) {
  return any_dir_component(root, path, [](std::string_view c) {
    return !c.empty() && c.front() == '.' && text::is_valid_utf8(c);
  });
}

bool in_pruned_dir(std::string_view root, std::string_view path) {
  return any_dir_component(root, path, [](std::string_view c) { return is_pruned_name(c); });
}

ChangeFilter build_gitignore_matcher(std::string_view root, std::vector<std::string> custom_extensions,
                                     std::unordered_set<std::string> ignore_filenames,
                                     std::unordered_set<std::string> ignored_paths) {
  ChangeFilter f;
  f.root = trim_root(root);
  const std::string sep = !f.root.empty() && f.root.back() == '/' ? "" : "/";
  // Missing or unreadable files add nothing; lines that are no pattern are skipped.
  f.matcher.add_file(f.root + sep + ".gitignore");
  // Added after ".gitignore", so that its rules come later in the shared matcher, where the last
  // match wins.
  f.matcher.add_file(f.root + sep + ".ignore");
  f.custom_extensions = std::move(custom_extensions);
  f.ignore_filenames = std::move(ignore_filenames);
  f.ignored_paths = std::move(ignored_paths);
  return f;
}

// Looks only at the text of the path and never at the disk, so it also answers for a file that no
// longer exists.
bool passes_change_rules(const ChangeFilter& filter, std::string_view path) {
  if (!is_indexable_path(path, filter.custom_extensions)) return false;
  if (config::is_settings_file_path(path)) return false;
  if (in_hidden_dir(filter.root, path) || in_pruned_dir(filter.root, path)) return false;
  const std::string_view name = file_name_of(path);
  if (!filter.ignore_filenames.empty() && filter.ignore_filenames.contains(std::string(name))) return false;
  const auto rel = relative_to(filter.root, path);
  // Needed although the directory checks came first: they return false, and so let the path
  // through, when it lies outside the root.
  if (!rel) return false;  // only paths inside the root are indexed
  const std::string slashed_rel = slashed(*rel);
  if (!filter.ignored_paths.empty() && filter.ignored_paths.contains(slashed_rel)) return false;
  // The parents first, outermost first: a file under an ignored directory cannot be re-included.
  for (auto slash = slashed_rel.find('/'); slash != std::string::npos;
       slash = slashed_rel.find('/', slash + 1)) {
    // For "a/b/c.go" this tests "a" and then "a/b" as directories; the whole path is tested as a
    // file below.
    if (filter.matcher.match(std::string_view(slashed_rel).substr(0, slash), true) == IgnoreMatch::kIgnore) {
      return false;
    }
  }
  return filter.matcher.match(slashed_rel, false) != IgnoreMatch::kIgnore;
}

bool is_plain_file_in_root(const ChangeFilter& filter, std::string_view path) {
  // An empty root ends here too, so `filter.root.back()` below has a character to read.
  const auto rel = relative_to(filter.root, path);
  if (!rel) return false;
  // Never through a link: every directory between the root and the file, and the file itself, as
  // they are (links not followed).
  const std::string sep = filter.root.back() == '/' ? "" : "/";
  std::string walk = filter.root;
  std::string_view rest = *rel;
  for (;;) {
    const auto slash = rest.find('/');
    // Only the first step uses `sep`, which is empty for the root "/". With the root "/r" and
    // "a/x.c" the loop checks that "/r/a" is a directory and then that "/r/a/x.c" is a regular
    // file.
    walk += (walk.size() == filter.root.size() ? sep : "/");
    walk.append(rest.substr(0, slash));
    struct stat st;
    // A missing component gives false, so a deleted file is not accepted.
    if (::lstat(walk.c_str(), &st) != 0) return false;
    if (slash == std::string_view::npos) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool accepts_changed_path(const ChangeFilter& filter, std::string_view path) {
  // The text rules run first, so the status calls are made only for paths that could be indexed.
  return passes_change_rules(filter, path) && is_plain_file_in_root(filter, path);
}

}  // namespace orvane::indexing
