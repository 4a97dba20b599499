#include "platform/repo_file_reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace orvane::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

Error os_error(int err) {
  return Error(errno_text(err) + " (os error " + std::to_string(err) + ")", ErrorKind::kIo);
}

Error refused(std::string_view reason) { return Error(std::string(reason), ErrorKind::kInvalidArgument); }

bool is_within(std::string_view path, std::string_view root) {
  return paths::path_within_root(path, root, paths::Separators::kSlash);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// `path` below the root as a relative path without "." or ".." steps ("." for the root itself),
// or nothing when it does not lie below the root.
std::optional<std::string> below_root(std::string_view path, const std::string& root_text,
                                      const std::string& real_root) {
  const fs::path given(path);
  std::string normal = given.lexically_normal().string();
  if (given.is_relative()) {
    if (normal == ".." || normal.starts_with("../")) return std::nullopt;
    return strip_trailing_slashes(normal.empty() ? std::string(".") : normal);
  }
  for (const std::string* root : {&root_text, &real_root}) {
    if (root->empty() || !is_within(normal, *root)) continue;
    std::string rest = normal.substr(root->size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return strip_trailing_slashes(rest.empty() ? std::string(".") : rest);
  }
  return std::nullopt;
}

// Judges UTF-8 text handed over in pieces as `text::is_valid_utf8` judges the whole of it: a
// sequence split between two pieces is decoded once the next piece completes it.
class Utf8Pieces {
 public:
  void feed(std::string_view piece) {
    if (invalid_) return;
    std::size_t from = 0;
    if (!pending_.empty()) {
      // The held bytes with the first bytes of this piece: a sequence is at most four bytes long.
      std::string joined = pending_;
      joined.append(piece.substr(0, 3));
      std::size_t pos = 0;
      while (pos < pending_.size()) {
        if (!decode(joined, pos, false)) break;
      }
      if (invalid_) return;
      if (pos < pending_.size()) {  // the piece was too short to complete the sequence
        pending_ = joined.substr(pos);
        return;
      }
      from = pos - pending_.size();
      pending_.clear();
    }
    std::size_t pos = from;
    while (pos < piece.size()) {
      // ASCII eight bytes at a time.
      while (pos + 8 <= piece.size()) {
        std::uint64_t word;
        std::memcpy(&word, piece.data() + pos, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        pos += 8;
      }
      if (pos >= piece.size()) break;
      if (!decode(piece, pos, false)) {
        if (!invalid_) pending_.assign(piece.substr(pos));
        return;
      }
    }
  }

  // True when every byte fed, to the end of the text, is valid UTF-8.
  bool valid_at_end() {
    if (invalid_) return false;
    std::size_t pos = 0;
    while (pos < pending_.size()) {
      if (!decode(pending_, pos, true)) break;
    }
    return !invalid_;
  }

 private:
  // Decodes the code point at `pos` of `s`, moving past it; false when it cannot be judged yet (a
  // non-ASCII byte with fewer than four bytes after it, and more may follow past `s`), or when it
  // is malformed (then `invalid_`).
  bool decode(std::string_view s, std::size_t& pos, bool at_end) {
    if (static_cast<unsigned char>(s[pos]) >= 0x80 && s.size() - pos < 4 && !at_end) return false;
    if (!text::decode_utf8(s, pos)) {
      invalid_ = true;
      return false;
    }
    return true;
  }

  std::string pending_;  // bytes of a sequence that the next piece completes
  bool invalid_ = false;
};

}  // namespace

RepoFileReader::RepoFileReader(RepoFileReaderOptions options) : options_(std::move(options)) {
  std::error_code ec;
  const fs::path real = fs::canonical(options_.root, ec);
  if (ec) return;
  real_root_ = real.string();
  root_text_ = strip_trailing_slashes(fs::path(options_.root).lexically_normal().string());
  root_fd_ = ::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

RepoFileReader::~RepoFileReader() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

void RepoFileReader::warn_once(std::string_view path, const Error& error) const {
  if (options_.log_target.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (!warned_.emplace(path).second) return;
  }
  log::warn(options_.log_target, "repository file treated as absent",
            {{"path", path}, {"reason", error.full()}});
}

int RepoFileReader::open_by_components(const std::string& below, Error& error) const {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= below.size();) {
    const std::size_t slash = std::min(below.find('/', start), below.size());
    if (slash > start) parts.emplace_back(below.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty() || parts.back() == ".") {
    error = refused(REPO_FILE_NOT_REGULAR);
    return -1;
  }
  UniqueFd held;
  int dir = root_fd_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = refused(REPO_FILE_LINK);
      } else {
        error = os_error(err);
      }
      return -1;
    }
    held = UniqueFd(next);
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), kFileFlags);
  if (fd < 0) {
    error = errno == ELOOP ? refused(REPO_FILE_LINK) : os_error(errno);
    return -1;
  }
  return fd;
}

int RepoFileReader::open_beneath(std::string_view path, Error& error) const {
  const auto below = below_root(path, root_text_, real_root_);
  if (!below) {
    error = refused(REPO_FILE_OUTSIDE);
    return -1;
  }
  if (options_.before_open) options_.before_open(*below);
  if (options_.use_openat2) {
    struct open_how how {};
    how.flags = kFileFlags;
    // No step may leave the root, and no link is followed: not the file, not a folder on the way.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd_, below->c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    if (err == ELOOP) {
      error = refused(REPO_FILE_LINK);
      return -1;
    }
    if (err == EXDEV) {
      error = refused(REPO_FILE_OUTSIDE);
      return -1;
    }
    // No openat2 on this kernel (or a filter refuses it): open component by component below.
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG) {
      error = os_error(err);
      return -1;
    }
  }
  return open_by_components(*below, error);
}

int RepoFileReader::open_for_read(std::string_view path, std::uint64_t& size, Error& error) const {
  if (root_fd_ < 0) {
    error = refused(REPO_FILE_NO_ROOT);
    return -1;
  }
  if (path.empty()) {
    error = refused(REPO_FILE_NOT_REGULAR);
    return -1;
  }
  // A C path would end at the NUL and name another file.
  if (path.find('\0') != std::string_view::npos) {
    error = refused(REPO_FILE_NUL_PATH);
    return -1;
  }
  UniqueFd fd(open_beneath(path, error));
  if (!fd.ok()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = os_error(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = refused(REPO_FILE_NOT_REGULAR);
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_size) > options_.max_bytes) {
    error = refused(REPO_FILE_TOO_LARGE);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd.release();
}

Result<std::string> RepoFileReader::read_text(std::string_view path) const {
  Error error;
  std::uint64_t size = 0;
  UniqueFd fd(open_for_read(path, size, error));
  if (!fd.ok()) return make_error(std::move(error));
  const std::uint64_t max = options_.max_bytes;

  // Read to the end, never past the limit: the file may have grown since fstat.
  std::string content;
  content.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max) return make_error(refused(REPO_FILE_TOO_LARGE));
      std::size_t grown = std::max<std::size_t>(content.size() * 2, 4096);
      if (max != REPO_FILE_NO_LIMIT) grown = std::min<std::uint64_t>(grown, max + 1);
      content.resize(grown);
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  if (content.size() > max) return make_error(refused(REPO_FILE_TOO_LARGE));
  if (!text::is_valid_utf8(content)) return make_error(refused(REPO_FILE_NOT_UTF8));
  return content;
}

Status RepoFileReader::read_text_pieces(std::string_view path,
                                        const std::function<void(std::string_view piece)>& visit) const {
  Error error;
  std::uint64_t size = 0;
  UniqueFd fd(open_for_read(path, size, error));
  if (!fd.ok()) return make_error(std::move(error));
  const std::uint64_t max = options_.max_bytes;

  // Read to the end, never past the limit, as `read_text` reads; judged once all of it is read.
  std::string buffer(std::max<std::size_t>(options_.piece_bytes, 1), '\0');
  Utf8Pieces utf8;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max) return make_error(refused(REPO_FILE_TOO_LARGE));
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    utf8.feed(piece);
    visit(piece);
  }
  if (!utf8.valid_at_end()) return make_error(refused(REPO_FILE_NOT_UTF8));
  return ok();
}

std::optional<std::string> RepoFileReader::read(std::string_view path) const {
  auto text = read_text(path);
  if (!text) {
    warn_once(path, text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace orvane::platform
