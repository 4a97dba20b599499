#include "indexing/import_resolver/repo_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::indexing {

PathSet::PathSet(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) insert(p);
}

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
  index_.insert(paths_.back());
  return true;
}

void PathSet::rebuild_index() {
  index_.clear();
  index_.reserve(paths_.size());
  for (const std::string& p : paths_) index_.insert(p);
}

namespace {

bool is_within(std::string_view path, std::string_view root) {
  return paths::path_within_root(path, root, paths::Separators::kSlash);
}

using Fd = platform::UniqueFd;

}  // namespace

RepoFileReader::RepoFileReader(RepoFileReaderOptions options) : options_(std::move(options)) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(options_.root, ec);
  if (ec) return;
  real_root_ = real.string();
  root_text_ = std::filesystem::path(options_.root).lexically_normal().string();
  while (root_text_.size() > 1 && root_text_.ends_with('/')) root_text_.pop_back();
  root_fd_ = ::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

RepoFileReader::~RepoFileReader() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

void RepoFileReader::warn_once(std::string_view path, std::string_view reason) const {
  {
    std::lock_guard lock(mutex_);
    if (!warned_.emplace(path).second) return;
  }
  log::warn(options_.log_target, "repository file treated as absent", {{"path", path}, {"reason", reason}});
}

int RepoFileReader::open_confined(std::string_view path, std::string& reason) const {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // no blocking on a FIFO

  // Fast path: the kernel resolves the path below the root directory and refuses any step (a
  // "..", an absolute or a magic link) that would leave it.
  std::filesystem::path given(path);
  std::optional<std::string> below;
  if (given.is_relative()) {
    below = std::string(path);
  } else {
    std::string normal = given.lexically_normal().string();
    for (const std::string& root : {root_text_, real_root_}) {
      if (!root.empty() && is_within(normal, root)) {
        std::string rest = normal.substr(root.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        below = rest.empty() ? "." : rest;
        break;
      }
    }
  }
  if (below && root_fd_ >= 0) {
    struct open_how how {};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd_, below->c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EXDEV: a step left the root, or an absolute link that may still point inside it; ENOSYS and
    // the like: no openat2 here. Both are settled on the slow path.
    if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != EINVAL) {
      reason = std::strerror(errno);
      return -1;
    }
  }

  // Slow path: resolve every link, then require the result to lie inside the root.
  std::filesystem::path candidate = given;
  if (candidate.is_relative()) candidate = std::filesystem::path(options_.root) / candidate;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec) {
    reason = ec.message();
    return -1;
  }
  if (!is_within(real.native(), real_root_)) {
    reason = "outside the repository";
    return -1;
  }
  if (options_.before_slow_open) options_.before_slow_open(real.native());
  // The resolved path held no link when it was checked, but any of its folders may have been
  // swapped for one since: open it beneath the root again, so no step can leave the root now.
  if (root_fd_ >= 0) {
    std::string rest = real.native().substr(real_root_.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) rest = ".";
    struct open_how how {};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, root_fd_, rest.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL) {
      reason = errno == EXDEV || errno == ELOOP ? "outside the repository" : std::strerror(errno);
      return -1;
    }
  }
  // No openat2: open by name, then check where the descriptor really leads.
  int fd = ::open(real.c_str(), kFlags);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  std::error_code link_ec;
  const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), link_ec);
  if (link_ec || !is_within(opened.native(), real_root_)) {
    ::close(fd);
    reason = "outside the repository";
    return -1;
  }
  return fd;
}

std::optional<std::string> RepoFileReader::read(std::string_view path) const {
  if (real_root_.empty()) {
    warn_once(path, "repository root does not exist");
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) {
    // A C path would end at the NUL and name another file.
    warn_once(path, "the path holds a NUL byte");
    return std::nullopt;
  }
  std::string reason;
  Fd fd(open_confined(path, reason));
  if (fd.get() < 0) {
    warn_once(path, reason);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    warn_once(path, std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    warn_once(path, "not a regular file");
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > options_.max_bytes) {
    warn_once(path, "larger than the read limit");
    return std::nullopt;
  }

  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // The file may have grown since fstat; read on, but never past the limit.
      if (content.size() > options_.max_bytes) {
        warn_once(path, "larger than the read limit");
        return std::nullopt;
      }
      content.resize(std::max<std::size_t>(content.size() * 2, 4096));
    }
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      warn_once(path, std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  if (content.size() > options_.max_bytes) {
    warn_once(path, "larger than the read limit");
    return std::nullopt;
  }
  if (!text::is_valid_utf8(content)) {
    warn_once(path, "not valid UTF-8");
    return std::nullopt;
  }
  return content;
}

TextReader RepoFileReader::as_text_reader() const {
  return [this](std::string_view path) { return read(path); };
}

}  // namespace orvane::indexing
