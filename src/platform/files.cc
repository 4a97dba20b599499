/*
 * Wraps raw POSIX calls for writing files. replace_file names its temporary file with
 * random_suffix, fills it with write_all and renames it into place, so a reader of the path finds
 * the old content or the new one. Failures travel through errno, which has to be read before
 * another system call changes it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace orvane::platform {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is no failure: the written part is cut off the front and the loop goes on with
    // the rest. Empty input makes no call and succeeds.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The array's size counts the closing NUL, so 63 - 2 = 61 is the index of the last of 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                 mode_t mode, Durability durability) {
  using Step = ReplaceFailure::Step;
  const std::filesystem::path folder = path.parent_path();
  std::filesystem::path tmp;
  UniqueFd fd;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && !fd.ok(); ++attempt) {
    tmp = folder / (".tmp" + random_suffix());
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.ok()) {
      err = errno;
      // Only a name that is already taken is worth another try.
      if (err != EEXIST) break;
    }
  }
  if (!fd.ok()) return std::unexpected(ReplaceFailure{Step::kCreate, err});

  // The error arrives by value, read before the close and unlink here can overwrite errno.
  auto fail = [&](Step step, int e) -> std::expected<void, ReplaceFailure> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{step, e});
  };
  if (!write_all(fd.get(), bytes)) return fail(Step::kWrite, errno);
  if (durability == Durability::kSynced && ::fsync(fd.get()) != 0) return fail(Step::kWrite, errno);
  // Released first, so that fail does not close the same number again.
  if (::close(fd.release()) != 0) return fail(Step::kWrite, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::kRename, errno);
  if (durability == Durability::kSynced) {
    // Makes the rename itself durable.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
  }
  return {};
}

bool names_directory(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

}  // namespace orvane::platform
