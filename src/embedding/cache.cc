#include "embedding/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <expected>
#include <random>
#include <system_error>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::embedding {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvaned::embedding::cache";

static_assert(std::endian::native == std::endian::little,
              "entries are little-endian floats; a big-endian build needs byte swaps here");

using Fd = platform::UniqueFd;
using platform::errno_text;

// No entry can be larger: room for a vector of 16,384 floats, eight times the largest dimension
// the embeddings API offers.
constexpr std::size_t kMaxEntryBytes = 16384 * 4;

// Why an entry could not be read: an errno, or a file that is not a regular file of a sane size.
struct ReadFailure {
  int err = 0;             // errno of the open, stat or read; 0 for the two cases below
  bool not_regular = false;  // a FIFO, socket, device or directory at the entry's path
  bool too_large = false;
};

// Reads a whole entry. The open never blocks (a FIFO at the path) and never follows a link; only
// a regular file of at most kMaxEntryBytes is read. On success the descriptor is left in `fd`.
std::expected<std::string, ReadFailure> read_entry(const fs::path& path, Fd& fd) {
  fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(ReadFailure{errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{0, true});
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes) {
    return std::unexpected(ReadFailure{0, false, true});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{errno});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file grew after the size check.
    if (out.size() > kMaxEntryBytes) return std::unexpected(ReadFailure{0, false, true});
  }
  return out;
}

// Opens the directory `rel` below `root_fd`, one component at a time, refusing every symbolic link
// on the way: the walk can never leave the root.
Fd open_beneath(int root_fd, const std::vector<std::string>& rel) {
  Fd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : rel) {
    if (!cur.ok()) return cur;
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    cur = std::move(next);
  }
  return cur;
}

bool has_bin_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "bin";
}

}  // namespace

std::string sanitize_model_dir(std::string_view model) {
  std::string out;
  std::size_t pos = 0;
  while (pos < model.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = text::decode_utf8(model, pos);
    if (cp && (*cp == U'-' || text::is_letter_or_digit(*cp))) {
      out.append(model.substr(start, pos - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string cache_key(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::optional<std::vector<float>> decode_embedding_blob(std::span<const std::byte> bytes) {
  if (bytes.empty() || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string encode_embedding_blob(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  std::memcpy(out.data(), vector.data(), out.size());
  return out;
}

std::optional<EmbeddingCache> EmbeddingCache::open(const fs::path& root, std::string_view model) {
  // An empty name would make the cache root itself the model's folder.
  if (model.empty()) {
    log::warn(kTarget, "embedding cache: empty model name; disabling cache", {{"path", root}});
    return std::nullopt;
  }
  fs::path dir = root / sanitize_model_dir(model);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kTarget, "embedding cache: failed to create cache dir; disabling cache",
              {{"path", dir}, {"error", ec.message()}});
    return std::nullopt;
  }
  return EmbeddingCache(std::move(dir));
}

fs::path EmbeddingCache::entry_path(std::string_view key) const {
  return dir_ / std::string(key.substr(0, 2)) / (std::string(key) + ".bin");
}

EmbeddingCache::Lookup EmbeddingCache::get_many(std::span<const std::string> texts) const {
  Lookup out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path path = entry_path(cache_key(texts[i]));
    Fd fd;
    auto bytes = read_entry(path, fd);
    if (!bytes && bytes.error().not_regular) {
      // Not ours to delete: whatever put it there keeps it, and the text is embedded again.
      log::warn(kTarget, "embedding cache: read error; treating as miss",
                {{"path", path}, {"error", "not a regular file"}});
      out.misses.push_back(i);
      continue;
    }
    if (!bytes && !bytes.error().too_large) {
      if (bytes.error().err != ENOENT) {
        log::warn(kTarget, "embedding cache: read error; treating as miss",
                  {{"path", path}, {"error", errno_text(bytes.error().err)}});
      }
      out.misses.push_back(i);
      continue;
    }
    std::optional<std::vector<float>> vec;
    if (bytes) vec = decode_embedding_blob(std::as_bytes(std::span(bytes->data(), bytes->size())));
    if (!vec) {
      log::warn(kTarget, "embedding cache: corrupt entry (decode failed); deleting",
                {{"path", path}});
      ::unlink(path.c_str());
      out.misses.push_back(i);
      continue;
    }
    out.hits.emplace_back(i, std::move(*vec));
    // Refresh the modification time so that age-based purges count from the last hit; through
    // the descriptor just read, so the touch reaches the very file that was read.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd.get(), times) != 0) {
      log::trace(kTarget, "cache hit: mtime touch failed (non-fatal)",
                 {{"path", path}, {"error", errno_text(errno)}});
    }
  }
  return out;
}

void EmbeddingCache::put_many(std::span<const std::string> texts,
                              std::span<const std::vector<float>> vectors) const {
  const std::size_t n = std::min(texts.size(), vectors.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].empty()) continue;
    const fs::path path = entry_path(cache_key(texts[i]));
    const fs::path shard = path.parent_path();
    if (shard.empty()) {
      log::warn(kTarget, "embedding cache: could not determine shard dir; skipping");
      continue;
    }
    std::error_code ec;
    fs::create_directories(shard, ec);
    if (ec) {
      log::warn(kTarget, "embedding cache: failed to create shard dir; skipping",
                {{"path", shard}, {"error", ec.message()}});
      continue;
    }
    const std::string bytes = encode_embedding_blob(vectors[i]);
    auto replaced = platform::replace_file(path, bytes, 0644, platform::Durability::kNone);
    if (!replaced) {
      const auto& f = replaced.error();
      if (f.step == platform::ReplaceFailure::Step::kCreate) {
        log::warn(kTarget, "embedding cache: failed to create tempfile; skipping",
                  {{"shard", shard}, {"error", errno_text(f.err)}});
      } else if (f.step == platform::ReplaceFailure::Step::kWrite) {
        log::warn(kTarget, "embedding cache: tempfile write failed; skipping",
                  {{"path", path}, {"error", errno_text(f.err)}});
      } else {
        log::warn(kTarget, "embedding cache: persist (rename) failed; skipping",
                  {{"path", path}, {"error", errno_text(f.err)}});
      }
      continue;
    }
  }
}

PurgeCounts purge_global(const fs::path& root, std::optional<std::chrono::seconds> max_age,
                         std::chrono::system_clock::time_point now) {
  PurgeCounts counts;
  // The root itself may be a link the user set up; nothing below it is followed.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.ok()) return counts;

  std::optional<struct timespec> cutoff;
  if (max_age) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
    // An age reaching before the epoch keeps every file.
    const auto cut = *max_age >= duration_cast<seconds>(since_epoch)
                         ? nanoseconds(0)
                         : since_epoch - duration_cast<nanoseconds>(*max_age);
    cutoff = timespec{static_cast<time_t>(cut.count() / 1'000'000'000),
                      static_cast<long>(cut.count() % 1'000'000'000)};
  }

  // Directories below the root, as paths of components, in the order found.
  std::vector<std::vector<std::string>> found;
  std::vector<std::vector<std::string>> stack{{}};
  while (!stack.empty()) {
    std::vector<std::string> rel = std::move(stack.back());
    stack.pop_back();
    fs::path dir_path = root;
    for (const auto& p : rel) dir_path /= p;
    Fd fd = open_beneath(root_fd.get(), rel);
    DIR* d = fd.ok() ? ::fdopendir(fd.get()) : nullptr;
    if (d == nullptr) {
      log::warn(kTarget, "purge_global: read_dir failed",
                {{"dir", dir_path}, {"error", errno_text(errno)}});
      ++counts.failures;
      continue;
    }
    fd.release();  // the DIR stream owns the descriptor now
    const int dfd = ::dirfd(d);
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          log::warn(kTarget, "purge_global: dir entry error", {{"error", errno_text(errno)}});
          ++counts.failures;
        }
        break;
      }
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        log::warn(kTarget, "purge_global: metadata failed; skipping",
                  {{"path", dir_path / name}, {"error", errno_text(errno)}});
        ++counts.failures;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> child = rel;
        child.push_back(name);
        found.push_back(child);
        stack.push_back(std::move(child));
        continue;
      }
      // Links, sockets and other non-regular files are never touched.
      if (!S_ISREG(st.st_mode) || !has_bin_extension(name)) continue;
      if (cutoff) {
        const bool older = st.st_mtim.tv_sec < cutoff->tv_sec ||
                           (st.st_mtim.tv_sec == cutoff->tv_sec &&
                            st.st_mtim.tv_nsec < cutoff->tv_nsec);
        if (!older) continue;
      }
      if (::unlinkat(dfd, name.c_str(), 0) != 0) {
        log::warn(kTarget, "purge_global: remove_file failed",
                  {{"path", dir_path / name}, {"error", errno_text(errno)}});
        ++counts.failures;
      } else {
        ++counts.removed;
      }
    }
    ::closedir(d);
  }

  // Children before parents; a directory that is not empty simply stays.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::vector<std::string> parent(it->begin(), it->end() - 1);
    Fd pfd = open_beneath(root_fd.get(), parent);
    if (pfd.ok()) ::unlinkat(pfd.get(), it->back().c_str(), AT_REMOVEDIR);
  }
  return counts;
}

}  // namespace orvane::embedding
