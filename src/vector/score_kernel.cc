/*
 * Adds up floats, or products of floats, in 32 separate lanes, folds the lanes pairwise into one
 * total and adds the leftover elements last. Both functions keep this fixed order of additions,
 * since another order could round differently.
 */
#include "vector/score_kernel.h"

namespace orvane::vector::kernel {

namespace {

// Independent partial sums per lane: the compiler vectorises them without reassociating any single
// sum, so the result does not depend on -ffast-math.
constexpr std::size_t kLanes = 32;

}  // namespace

__attribute__((target_clones("avx2", "default"))) void score_rows(const float* rows,
                                                                  std::size_t row_count,
                                                                  std::size_t dim,
                                                                  const float* query,
                                                                  float* out) {
  // With dim 100, body is 96: three blocks go through the lanes and the last 4 elements through
  // `tail`. Below 32, `tail` does all the work.
  const std::size_t body = dim - dim % kLanes;
  for (std::size_t r = 0; r < row_count; ++r) {
    const float* row = rows + r * dim;
    float acc[kLanes] = {};
    for (std::size_t j = 0; j < body; j += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * query[j + l];
    }
    float tail = 0.0f;
    for (std::size_t j = body; j < dim; ++j) tail += row[j] * query[j];
    // w runs 16, 8, 4, 2, 1, each pass adding the upper half onto the lower, until acc[0] holds
    // all 32 lanes.
    for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
      for (std::size_t l = 0; l < w; ++l) acc[l] += acc[l + w];
    }
    out[r] = acc[0] + tail;
  }
}

__attribute__((target_clones("avx2", "default"))) float sum_floats(const float* data,
                                                                   std::size_t n) {
  // For n = 0 both loops are skipped, `data` is never read and the result is 0.
  const std::size_t body = n - n % kLanes;
  float acc[kLanes] = {};
  for (std::size_t j = 0; j < body; j += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += data[j + l];
  }
  float tail = 0.0f;
  for (std::size_t j = body; j < n; ++j) tail += data[j];
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t l = 0; l < w; ++l) acc[l] += acc[l + w];
  }
  return acc[0] + tail;
}

}  // namespace orvane::vector::kernel
