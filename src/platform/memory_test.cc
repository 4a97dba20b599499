#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// Under the address sanitizer its own allocator stands in for glibc's: freed blocks wait in its
// quarantine, and there are no arenas for a trim to give back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTrimmableArenas = false;
#else
constexpr bool kTrimmableArenas = true;
#endif
constexpr const char* kNoArenas = "the address sanitizer's allocator has no glibc arenas to trim";

// Blocks freed between blocks still in use leave holes that the allocator keeps resident; giving
// the free memory back returns their pages.
TEST(ReleaseFreeMemory, GivesBackThePagesOfFreedBlocks) {
  if (!kTrimmableArenas) GTEST_SKIP() << kNoArenas;
  constexpr std::size_t kBlock = 64 * 1024;  // below the allocator's mmap threshold
  constexpr std::size_t kBlocks = 2048;      // 128 MiB
  std::vector<std::unique_ptr<char[]>> freed;
  std::vector<std::unique_ptr<char[]>> kept;
  // In a thread of its own, as an index run's work is: its blocks land in another arena.
  std::thread([&] {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      freed.emplace_back(new char[kBlock]);
      std::memset(freed.back().get(), 1, kBlock);  // resident
      kept.emplace_back(new char[64]);             // keeps the holes from merging into the top
    }
    freed.clear();
  }).join();
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  release_free_memory();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + kBlocks * kBlock / 2, before) << "before " << before << " after " << after;
}

// A run that touched few new pages (a run that found no change) leaves the arenas as they are: a
// trim would walk every arena and give back holes that the next run fills again.
TEST(ReleaseFreeMemory, KeepsThePagesWhenTheResidentSizeGrewLittle) {
  release_free_memory();  // the resident size from here on is the one to grow from
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kBlocks = TRIM_GROWTH_BYTES / kBlock / 4;  // a quarter of the growth that trims
  std::vector<std::unique_ptr<char[]>> freed;
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      freed.emplace_back(new char[kBlock]);
      std::memset(freed.back().get(), 1, kBlock);
      kept.emplace_back(new char[64]);
    }
    freed.clear();
  }).join();
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  release_free_memory();
  const std::size_t after = resident_bytes();
  EXPECT_GT(after + kBlocks * kBlock / 2, before) << "before " << before << " after " << after;
}

// The pages a trim gave back stay counted as free by the arenas; a later run that makes them
// resident again is trimmed again.
TEST(ReleaseFreeMemory, TrimsAgainAfterTheNextGrowth) {
  if (!kTrimmableArenas) GTEST_SKIP() << kNoArenas;
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kBlocks = 2048;  // 128 MiB, twice the growth that trims
  std::vector<std::unique_ptr<char[]>> kept;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<char[]>> freed;
    std::thread([&] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        freed.emplace_back(new char[kBlock]);
        std::memset(freed.back().get(), 1, kBlock);
        kept.emplace_back(new char[64]);
      }
      freed.clear();
    }).join();
    const std::size_t before = resident_bytes();
    release_free_memory();
    const std::size_t after = resident_bytes();
    EXPECT_LT(after + kBlocks * kBlock / 2, before)
        << "round " << round << " before " << before << " after " << after;
  }
}

// A structure freed piece by piece while its replacement is built (a shard's rows, 4 KB vectors,
// copied into one block): the pages freed so far go back at once, whatever the growth since the
// last trim, and those still in use stay.
TEST(ReleaseFreePagesNow, GivesBackFreedRowsAndKeepsTheRest) {
  if (!kTrimmableArenas) GTEST_SKIP() << kNoArenas;
  constexpr std::size_t kRow = 4096;
  constexpr std::size_t kRows = 8192;  // 32 MiB, half of the growth that `release_free_memory` waits for
  std::vector<std::unique_ptr<char[]>> rows;
  std::thread([&] {
    for (std::size_t i = 0; i < kRows; ++i) {
      rows.emplace_back(new char[kRow]);
      std::memset(rows.back().get(), 1, kRow);
    }
    // The first half freed, as the copy frees the rows it has done; the second half still held.
    for (std::size_t i = 0; i < kRows / 2; ++i) rows[i].reset();
  }).join();
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  release_free_pages_now();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + kRows / 2 * kRow / 2, before) << "before " << before << " after " << after;
  std::size_t sum = 0;
  for (std::size_t i = kRows / 2; i < kRows; ++i) sum += static_cast<unsigned char>(rows[i][kRow - 1]);
  EXPECT_EQ(sum, kRows / 2);
}

TEST(ActiveAllocator, IsGlibcInABinaryLinkedWithoutAReplacement) {
  EXPECT_EQ(active_allocator(), Allocator::glibc);
  EXPECT_EQ(allocator_name(active_allocator()), "glibc");
}

TEST(ResidentBytes, GrowsWithTouchedMemory) {
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  constexpr std::size_t kSize = 64u << 20;
  std::unique_ptr<char[]> big(new char[kSize]);
  std::memset(big.get(), 1, kSize);
  EXPECT_GE(resident_bytes(), before + kSize / 2);
}

}  // namespace
}  // namespace orvane::platform
