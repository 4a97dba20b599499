/*
 * Drives the replace, update and search tasks against one index behind its reader-writer lock,
 * with each test body running as a coroutine on the runtime of the fixture. The tests fill a shard
 * first and then read it back under a read guard, or search it with a hook that runs during the
 * scan. That hook reports which thread the scan is on, or blocks the scan so that lock ownership
 * can be observed.
 */
#include "vector/shared_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime_test_util.h"

namespace orvane::vector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

VectorRow row(std::string file, std::vector<float> v) {
  return VectorRow{std::move(file), 1, 2, std::move(v)};
}

GatheredRows gathered(const std::vector<VectorRow>& rows) {
  GatheredRows out;
  for (const VectorRow& r : rows) out.add(r.file, r.line_start, r.line_end, r.embedding);
  return out;
}

std::vector<std::string> files_of(const VectorShard& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.file_of(i));
  return out;
}

class SharedIndexTest : public platform::testing::RuntimeTest {
 protected:
  // A cap of 0 switches eviction off, so no shard disappears for reasons of memory. The index is
  // built in place because it can be neither copied nor moved into the lock.
  SharedVectorIndex index_ =
      std::make_shared<platform::AsyncRwLock<VectorIndex>>(std::in_place, std::uint64_t{0});
};

TEST_F(SharedIndexTest, ReplaceAndUpdateGiveWhatThePlainMembersGive) {
  run([&]() -> platform::Task<void> {
    // Lengths 5, 2 and 1 show the normalising: {3, 4} is stored as 0.6, 0.8 and {0, 2} as 0, 1.
    auto replacing = replace_repo_shard(index_, "r", {row("a", {3, 4}), row("b", {0, 2}), row("c", {1, 0})});
    co_await std::move(replacing);
    {
      auto g = co_await index_->read();
      CO_ASSERT_TRUE(g->shard("r") != nullptr);
      EXPECT_THAT(files_of(*g->shard("r")), ElementsAre("a", "b", "c"));
      EXPECT_THAT(g->shard("r")->data, ElementsAre(0.6f, 0.8f, 0.0f, 1.0f, 1.0f, 0.0f));
    }
    // The read guard is a temporary that ends with this statement. A guard still held here would
    // block the update below, which needs the write lock.
    const std::uint64_t epoch = (co_await index_->read())->write_epoch("r");
    // Row "e" has three floats while the remaining row "b" keeps the shard at two, so "e" is
    // skipped and only "d" is added.
    auto updating = update_repo_files(index_, "r", {"a", "c"}, gathered({row("d", {0, 5}), row("e", {1, 2, 3})}));
    co_await std::move(updating);
    auto g = co_await index_->read();
    CO_ASSERT_TRUE(g->shard("r") != nullptr);
    EXPECT_THAT(files_of(*g->shard("r")), UnorderedElementsAre("b", "d"));
    // A shard load that read its epoch before the update is stale.
    EXPECT_GT(g->write_epoch("r"), epoch);
  }());
}

TEST_F(SharedIndexTest, SearchScansOffTheIoThreads) {
  run([&]() -> platform::Task<void> {
    auto replacing = replace_repo_shard(index_, "r", {row("a", {1, 0}), row("b", {0, 1})});
    co_await std::move(replacing);
    // Starts as true, so the check below passes only if the hook really ran and found itself off
    // the I/O threads.
    std::atomic<bool> on_io{true};
    SearchHooks hooks{[&] { on_io = rt_.io().get_executor().running_in_this_thread(); }};
    auto searching = search_resident_shards(index_, {1, 0}, 5, std::nullopt, {"r", "gone"}, hooks);
    auto result = co_await std::move(searching);
    EXPECT_FALSE(on_io.load());
    CO_ASSERT_TRUE(result.hits.size() == 2u);
    EXPECT_EQ(result.hits[0].file, "a");
    EXPECT_FLOAT_EQ(result.hits[0].score, 1.0f);
    EXPECT_THAT(result.missing, ElementsAre("gone"));
  }());
}

// A search given up while its scan runs keeps the shards read-locked until the scan ends, so no
// writer can change or free them under the scan.
TEST_F(SharedIndexTest, AnAbandonedSearchHoldsTheLockUntilItsScanEnds) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  run([&]() -> platform::Task<void> {
    auto replacing = replace_repo_shard(index_, "r", {row("a", {1, 0})});
    co_await std::move(replacing);
    // The hook holds its own reference to the gate, because the scan can go on after the search
    // has been given up. The 30 second limit lets a failing test end instead of hanging.
    SearchHooks hooks{[gate] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
    }};
    auto searching = search_resident_shards(index_, {1, 0}, 5, std::string("r"), {}, hooks);
    auto limited = platform::with_timeout(20ms, std::move(searching));
    auto result = co_await std::move(limited);
    EXPECT_FALSE(result.has_value());
    // Whether or not the scan has begun yet, it owns the read lock.
    EXPECT_FALSE(index_->try_write().has_value());
    {
      // The mutex must be released before the wait for the write lock: the hook needs it to leave
      // its own wait, and the scan cannot end until the hook returns.
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
    auto w = co_await index_->write();  // granted once the scan has ended
    EXPECT_TRUE(w->is_resident("r"));
  }());
}

}  // namespace
}  // namespace orvane::vector
