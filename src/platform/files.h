// POSIX file helpers shared by every folder that writes files itself: an owned descriptor, complete
// writes, errno texts, and replacing a file through a temporary file and a rename.
//
// Thread safety: free functions, safe from any thread; a `UniqueFd` is owned by one thread at a
// time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform {

// Owns a POSIX file descriptor (-1: none) and closes it when dropped. Header-only, so that folders
// below the platform library may use it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The message of an errno value, e.g. "No such file or directory".
std::string errno_text(int err);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes. On failure errno is the
// failed write's.
bool write_all(int fd, std::string_view bytes);

// Six random ASCII letters and digits, for names of temporary files.
std::string random_suffix();

// Whether a replaced file must survive a crash: kSynced flushes the new file before the rename
// and its folder after it, so that a crash leaves the old content or the new one, never neither.
enum class Durability { kNone, kSynced };

// Why `replace_file` failed: the step and its errno.
struct ReplaceFailure {
  enum class Step { kCreate, kWrite, kRename };
  Step step;
  int err;
};

// Replaces the file at `path` with `bytes`: writes them to a new file ".tmp<random_suffix>" in the
// same folder (created exclusively with `mode`, up to 100 names tried), then renames it over
// `path`. The folder must exist. The temporary file is removed on every failure.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                 mode_t mode, Durability durability);

// Whether `path` names an existing directory (links followed). A text with a NUL byte names no
// file at all (the system calls would stop at the NUL and test a different path), so it is never
// a directory; nor is the empty text.
bool names_directory(std::string_view path);

}  // namespace orvane::platform
