// Watcher latency: the time from saving a file in a watched tree to its trigger on the channel,
// with the service's 3-second debounce, printed beside that debounce (the floor of any batch) as
// a ratio. Run: watch_bench [saves]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "indexing/watcher.h"
#include "platform/channel.h"
#include "platform/runtime.h"

using namespace orvane;
using namespace std::chrono;

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 3;
  std::random_device rd;
  const auto root = std::filesystem::temp_directory_path() / ("orvane-watch-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(root / "src");
  // Written before the watcher starts, so f7.go already exists and each timed save changes a file
  // rather than creating one.
  for (int i = 0; i < 200; ++i)
    std::ofstream(root / "src" / ("f" + std::to_string(i) + ".go")) << "package x\n";
  platform::Runtime rt(2, 2);
  // The lambda captures by reference, which holds because block_on keeps this statement, and with
  // it the closure, alive until the coroutine ends.
  rt.block_on([&]() -> platform::Task<void> {
    auto [tx, rx] = platform::make_channel<indexing::IndexTrigger>(256);
    indexing::WatchContext ctx{root.string(), tx, std::make_shared<indexing::DirtyRepos>(),
                               std::make_shared<indexing::WatchFilter>(
                                   indexing::build_gitignore_matcher(root.string(), {}, {}, {}))};
    indexing::WatchTiming timing;  // the service's timing
    // Spawned as its own task, so this coroutine can go on to save files and wait for the
    // triggers.
    auto handle = platform::spawn_abortable(co_await platform::asio::this_coro::executor,
                                            indexing::watch_repo(std::move(ctx), timing));
    // Gives the watcher time to start. A save it missed would leave the recv below waiting, as
    // that has no time limit.
    co_await platform::sleep_for(500ms);
    double total = 0;
    for (int i = 0; i < saves; ++i) {
      const auto t0 = steady_clock::now();
      // The temporary stream is closed at the end of this statement, so the content is written out
      // before the wait begins. The save number makes the bytes differ each time.
      std::ofstream(root / "src" / "f7.go") << "package x\n// save " << i << "\n";
      // Takes exactly one trigger per save, so a second trigger from one save would be counted for
      // the next.
      auto got = co_await rx.recv();
      const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
      if (!got) break;
      total += ms;
      std::printf("save %d: %.0f ms to its trigger\n", i + 1, ms);
    }
    handle.abort();
    const double mean = total / saves;
    // A ratio near 1 means little delay beyond the debounce: a mean of 3150 ms over 3000 ms prints
    // 1.05.
    const double debounce = static_cast<double>(timing.debounce.count());
    std::printf("watcher latency: mean %.0f ms; debounce baseline %.0f ms; ratio %.2f\n", mean, debounce,
                mean / debounce);
  }());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
