// The embedding cache: a content-addressed store on disk of every vector the embedding API returned.
//
// Under the cache root there is one directory per model (`sanitize_model_dir`), in it up to 256
// shard directories named by the first two hex digits of a key, and in those one file per text,
// "<md5 hex of the text>.bin", holding the vector's floats as 4 little-endian bytes each. Entries are
// written to a temporary file and renamed into place, so a reader sees a whole entry or none. A hit
// refreshes the entry's modification time; `purge_global` removes entries by age.
//
// Thread safety: no shared memory and no locks; any number of threads may use one cache, and the
// file system settles races (a purge may delete an entry just written). Every operation does
// blocking file work: call it on the blocking pool. No operation returns an error: failures are
// logged and become misses or skipped writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::embedding {

// Every character that is neither alphanumeric (Unicode) nor '-' becomes '_'.
std::string sanitize_model_dir(std::string_view model);

// The 32 lower-case hex digits of the MD5 digest of `text`.
std::string cache_key(std::string_view text);

// The floats of an entry; nullopt for empty bytes or a size that is not a multiple of 4.
std::optional<std::vector<float>> decode_embedding_blob(std::span<const std::byte> bytes);
std::string encode_embedding_blob(std::span<const float> vector);

class EmbeddingCache {
 public:
  // The cache of `model` under `root`; nullopt (with a warning) when its directory cannot be made.
  static std::optional<EmbeddingCache> open(const std::filesystem::path& root,
                                            std::string_view model);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path entry_path(std::string_view key) const;

  struct Lookup {
    std::vector<std::pair<std::size_t, std::vector<float>>> hits;  // (index of the text, vector)
    std::vector<std::size_t> misses;                               // indexes of the texts
  };
  Lookup get_many(std::span<const std::string> texts) const;

  // Writes vector i for text i, up to the shorter list; empty vectors are skipped.
  void put_many(std::span<const std::string> texts,
                std::span<const std::vector<float>> vectors) const;

 private:
  explicit EmbeddingCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

struct PurgeCounts {
  std::uint64_t removed = 0;
  std::uint64_t failures = 0;
};

// Removes every ".bin" file under `root` (or, with `max_age`, those last modified before now minus
// max_age), then every directory left empty below the root. It never follows a symbolic link below
// the root and never deletes anything outside it; only regular files are removed.
// `now` is injectable for tests.
PurgeCounts purge_global(const std::filesystem::path& root,
                         std::optional<std::chrono::seconds> max_age,
                         std::chrono::system_clock::time_point now =
                             std::chrono::system_clock::now());

}  // namespace orvane::embedding
