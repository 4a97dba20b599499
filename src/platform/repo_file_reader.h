// The one reader of repository files: every read of a file inside a repository (the index run's
// file preparation and framework detection, the import resolver's configuration files, a query's
// current lines, the MCP tools' snippets) goes through a `RepoFileReader` bound to the
// repository's root.
//
// A read opens the file beneath the root's descriptor without following any link on the way
// (neither the file nor a folder between the root and it may be a link; a ".." that would leave
// the root is refused), opens it non-blocking, so a FIFO swapped in cannot hold the thread, and
// accepts regular files only, of at most `max_bytes`, whose content is valid UTF-8. So a file
// swapped for a link (to the settings file, say) or a FIFO between the walk that listed it and the
// read is refused at the read itself. Links in the root's own path are followed once, when the
// reader is built.
//
// Thread safety: `read_text` and `read` may be called from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/base.h"

namespace orvane::platform {

// No size limit: the files of an index run and the lines shown from them are read whatever their
// size (still only regular files, so every read ends).
inline constexpr std::uint64_t REPO_FILE_NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
// The limit of the files read to decide something about the repository (framework detection, the
// import resolver's configuration files): larger ones count as absent.
inline constexpr std::uint64_t REPO_FILE_PROBE_LIMIT = 4u << 20;

// Reasons of a refused read, as the error's message (a failed system call gives its errno text
// followed by " (os error N)").
inline constexpr std::string_view REPO_FILE_OUTSIDE = "outside the repository";
inline constexpr std::string_view REPO_FILE_LINK = "a link, not followed";
inline constexpr std::string_view REPO_FILE_NOT_REGULAR = "not a regular file";
inline constexpr std::string_view REPO_FILE_TOO_LARGE = "larger than the read limit";
inline constexpr std::string_view REPO_FILE_NOT_UTF8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view REPO_FILE_NUL_PATH = "the path holds a NUL byte";
inline constexpr std::string_view REPO_FILE_NO_ROOT = "repository root does not exist";

struct RepoFileReaderOptions {
  // The repository root. Relative paths given to a read are taken below it; absolute ones must lie
  // inside it (as given, or with the root's links resolved).
  std::string root;
  // Files larger than this are refused.
  std::uint64_t max_bytes = REPO_FILE_NO_LIMIT;
  // Log target of `read`'s warnings (one per path); empty: `read` logs nothing.
  std::string log_target;
  // Tests: false opens component by component (openat with O_NOFOLLOW), the form used where the
  // kernel has no openat2.
  bool use_openat2 = true;
  // Tests: called with the path below the root just before it is opened (a test swaps a file or a
  // folder here).
  std::function<void(const std::string& below)> before_open;
  // The bytes `read_text_pieces` reads at a time (tests use a few).
  std::size_t piece_bytes = std::size_t{256} << 10;
};

class RepoFileReader {
 public:
  explicit RepoFileReader(RepoFileReaderOptions options);
  ~RepoFileReader();
  RepoFileReader(const RepoFileReader&) = delete;
  RepoFileReader& operator=(const RepoFileReader&) = delete;

  // The file's whole content, or the reason it is refused (see above), or the failed call's error.
  Result<std::string> read_text(std::string_view path) const;

  // The same without the reason; the reason is logged as a warning once per path when the options
  // name a log target.
  std::optional<std::string> read(std::string_view path) const;
  // The file's content as `read_text` reads it, with the same refusals and errors in the same
  // order, handed to `visit` in consecutive pieces instead of as one string: no buffer holds the
  // whole file, so a reader that wants a few lines of a large file pays neither for a buffer of
  // its size nor for the pages of one. `visit` sees every piece before the content is judged: what
  // it took from them counts only when the read succeeds.
  Status read_text_pieces(std::string_view path,
                          const std::function<void(std::string_view piece)>& visit) const;

  // The root as given.
  const std::string& root() const { return options_.root; }

 private:
  // A descriptor of the file, opened beneath the root without following links; -1 with `error`.
  int open_beneath(std::string_view path, Error& error) const;
  // `open_beneath` for a read: the path checks before it, and after it the refusal of anything but
  // a regular file of at most `max_bytes`, whose size goes to `size`; -1 with `error`.
  int open_for_read(std::string_view path, std::uint64_t& size, Error& error) const;
  int open_by_components(const std::string& below, Error& error) const;
  void warn_once(std::string_view path, const Error& error) const;

  RepoFileReaderOptions options_;
  std::string real_root_;     // the root with its links resolved; empty when it does not exist
  std::string root_text_;     // the root as given, lexically normalised
  int root_fd_ = -1;          // the root directory, for opening paths beneath it
  mutable std::mutex mutex_;  // guards warned_
  mutable std::unordered_set<std::string> warned_;
};

}  // namespace orvane::platform
