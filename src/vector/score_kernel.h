// The scoring kernel of vector search: dot products of one query against a block of rows.
//
// Built for AVX2 and for the baseline x86-64 in one binary (function multi-versioning picks the
// clone at load time); f32 throughout, no fast-math. Thread safety: pure functions.
#pragma once

#include <cstddef>

namespace orvane::vector::kernel {

// out[r] = sum over j < dim of rows[r * dim + j] * query[j], for r < row_count.
void score_rows(const float* rows, std::size_t row_count, std::size_t dim, const float* query,
                float* out);

// The sum of `n` floats: the memory-bandwidth baseline that benchmarks compare scoring against.
float sum_floats(const float* data, std::size_t n);

}  // namespace orvane::vector::kernel
