#include "indexing/import_resolver/repo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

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
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.ends_with('/') || path[root.size()] == '/';
}

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

RepoFileReader::RepoFileReader(RepoFileReaderOptions options) : options_(std::move(options)) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(options_.root, ec);
  if (!ec) real_root_ = real.string();
}

void RepoFileReader::warn_once(std::string_view path, std::string_view reason) const {
  {
    std::lock_guard lock(mutex_);
    if (!warned_.emplace(path).second) return;
  }
  log::warn(options_.log_target, "repository file treated as absent",
            {{"path", path}, {"reason", reason}});
}

std::optional<std::string> RepoFileReader::read(std::string_view path) const {
  if (real_root_.empty()) {
    warn_once(path, "repository root does not exist");
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  std::filesystem::path candidate(path);
  if (candidate.is_relative()) candidate = std::filesystem::path(options_.root) / candidate;

  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec) {
    warn_once(path, ec.message());
    return std::nullopt;
  }
  if (!is_within(real.native(), real_root_)) {
    warn_once(path, "outside the repository");
    return std::nullopt;
  }

  // O_NONBLOCK keeps a FIFO that slipped past the checks from blocking the open.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    warn_once(path, std::strerror(errno));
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
