/*
 * Turns three environment texts into a `Tuning` and derives two limits from sizes. Each text is
 * judged on its own, so a rejected one costs only its own default. `set_default_tuning_env` has to
 * run before the first `process_tuning`, which keeps its first reading for the rest of the
 * process.
 */
#include "store/tuning.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace orvane::store {

namespace {

std::optional<std::uint64_t> parse_in_range(const std::optional<std::string>& text, std::uint64_t lo,
                                            std::uint64_t hi) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const char* end = text->data() + text->size();
  const auto [p, ec] = std::from_chars(text->data(), end, v);
  // An overflow sets `ec`, and leftover text leaves `p` short of `end`: "128MB" stops at the M and
  // is rejected.
  if (ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

Tuning parse_tuning(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  Tuning t;
  if (auto v = parse_in_range(lookup(ROCKSDB_BLOCK_CACHE_SIZE_ENV), 1ull << 20, 1ull << 40)) {
    t.block_cache_size = *v;
  }
  if (auto v = parse_in_range(lookup(ROCKSDB_WRITE_BUFFER_SIZE_ENV), 1ull << 16, 1ull << 36)) {
    t.write_buffer_size = *v;
  }
  if (auto v = parse_in_range(lookup(ROCKSDB_MAX_WRITE_BUFFERS_ENV), 1, 64)) {
    t.max_write_buffers = static_cast<int>(*v);
  }
  return t;
}

Tuning tuning_from_env() {
  return parse_tuning([](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null character, which `getenv` requires, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

void set_default_tuning_env() {
  ::setenv(ROCKSDB_BLOCK_CACHE_SIZE_ENV, ROCKSDB_BLOCK_CACHE_SIZE_DEFAULT, 0);
  ::setenv(ROCKSDB_WRITE_BUFFER_SIZE_ENV, ROCKSDB_WRITE_BUFFER_SIZE_DEFAULT, 0);
  ::setenv(ROCKSDB_MAX_WRITE_BUFFERS_ENV, ROCKSDB_MAX_WRITE_BUFFERS_DEFAULT, 0);
}

std::uint64_t shared_write_buffer_budget(const Tuning& t) {
  // At most 2^36 × 64 = 2^42 for a parsed tuning, so the product cannot overflow.
  return t.write_buffer_size * static_cast<std::uint64_t>(t.max_write_buffers);
}

int max_open_files_for(std::uint64_t descriptor_limit) {
  // Clamping before the cast keeps huge limits within int.
  return static_cast<int>(std::clamp<std::uint64_t>(descriptor_limit / 32, 16, 256));
}

const Tuning& process_tuning() {
  static const Tuning tuning = tuning_from_env();
  return tuning;
}

}  // namespace orvane::store
