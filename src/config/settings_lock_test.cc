/*
 * Runs many detached load-add-save cycles on one settings file and checks that no added repository
 * is lost. Each cycle holds the writer lock from load to save, while the file work runs on the
 * blocking pool.
 */
#include "config/settings_lock.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/settings_file.h"

namespace orvane::config {
namespace {
namespace fs = std::filesystem;

platform::Task<void> add_repo(fs::path home, int i, std::atomic<int>* done) {
  auto guard = co_await settings_writer_lock().lock();
  co_await platform::spawn_blocking([&] {
    auto s = load_settings(home);
    ASSERT_TRUE(s);
    s->repos.push_back("/repo/" + std::to_string(i));
    ASSERT_TRUE(save_settings(settings_path(home), *s));
  });
  // Reached even when an ASSERT fails above, since that only leaves the lambda; without the count
  // `wait_for` would poll forever.
  ++*done;
}

platform::Task<void> wait_for(std::atomic<int>* done, int n) {
  while (done->load() < n) co_await platform::sleep_for(std::chrono::milliseconds(5));
}

// Concurrent load-add-save cycles under the writer lock never lose a repository.
TEST(SettingsWriterLock, ConcurrentWritersKeepEveryChange) {
  const fs::path home = fs::temp_directory_path() / ("orvane-lock-" + std::to_string(::getpid()));
  fs::remove_all(home);
  // Creates the file first, so the writers start from a stored record.
  ASSERT_TRUE(load_settings(home));
  platform::Runtime rt(4, 4);
  constexpr int kWriters = 24;
  std::atomic<int> done{0};
  for (int i = 0; i < kWriters; ++i) platform::spawn_detached(rt.executor(), add_repo(home, i, &done));
  rt.block_on(wait_for(&done, kWriters));
  auto final_settings = load_settings(home);
  ASSERT_TRUE(final_settings);
  EXPECT_EQ(final_settings->repos.size(), static_cast<std::size_t>(kWriters));
  fs::remove_all(home);
}

}  // namespace
}  // namespace orvane::config
