// Save-to-run latency of the running service: the real `orvaned` (a temporary HOME, a free port,
// the fake embedding service in this process) indexes a 40-file repository once; then each save
// of a file is timed to the "started" event of the run the watcher causes, read from the index
// event stream. The baseline, measured in the same run, is the watcher alone in this process
// (save to its trigger on a channel), so the ratio shows what the service adds to the debounce.
// Usage: watch_run_bench [saves]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "indexing/watcher.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "tests/e2e/event_stream.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/process.h"
#include "tests/e2e/repo_id.h"
#include "tests/fakes/fake_voyage.h"

using namespace orvane;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

void make_repo(const fs::path& root) {
  fs::create_directories(root / "src");
  for (int i = 0; i < 40; ++i) {
    std::ofstream(root / "src" / ("m" + std::to_string(i) + ".py"))
        << "def f" << i << "(x):\n    return x + " << i << "\n";
  }
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Save to trigger of the watcher alone, in this process.
std::vector<double> watcher_alone(const fs::path& root, int saves) {
  std::vector<double> out;
  platform::Runtime rt(2, 2);
  rt.block_on([&]() -> platform::Task<void> {
    auto [tx, rx] = platform::make_channel<indexing::IndexTrigger>(256);
    indexing::WatchContext ctx{root.string(), tx, std::make_shared<indexing::DirtyRepos>(),
                               std::make_shared<indexing::WatchFilter>(
                                   indexing::build_gitignore_matcher(root.string(), {}, {}, {}))};
    auto handle = platform::spawn_abortable(co_await platform::asio::this_coro::executor,
                                            indexing::watch_repo(std::move(ctx), indexing::WatchTiming{}));
    co_await platform::sleep_for(500ms);
    for (int i = 0; i < saves; ++i) {
      const auto t0 = steady_clock::now();
      std::ofstream(root / "src" / "m3.py") << "def f3(x):\n    return x * " << i << "\n";
      auto got = co_await rx.recv();
      if (!got) break;
      out.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    handle.abort();
  }());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::TempDir home;
  testing::TempDir repos;
  const fs::path repo = repos.path() / "app";
  make_repo(repo);

  const std::vector<double> alone = watcher_alone(repo, saves);

  fakes::FakeVoyage voyage;
  nlohmann::json settings = {
      {"version", 8},
      {"repos", {repo.string()}},
      {"embedding",
       {{"provider", "voyage"},
        {"model", "voyage-code-3"},
        {"api_keys", {"pa-bench-key"}},
        {"voyage_base_url", voyage.base_url() + "/v1"}}},
      {"llm", {{"provider", "google"}, {"rerank_model", "r"}, {"api_keys", nlohmann::json::array()}}}};
  const fs::path settings_file = home.path() / ".tamsolk" / "orvane" / "settings.json";
  fs::create_directories(settings_file.parent_path());
  std::ofstream(settings_file) << settings.dump(2);
  const int port = testing::free_port();
  testing::Process proc(testing::orvaned_path(), {"--port", std::to_string(port)},
                        {{"HOME", home.path().string()}, {"NO_COLOR", "1"}});
  if (!proc.wait_for_stdout("Orvane listening")) {
    std::printf("watch_run: the service did not start\n%s\n", proc.err().c_str());
    return 1;
  }
  testing::EventStream stream(port, testing::repo_id_of(repo.string()));
  testing::curl(port, "POST", "/api/repos/" + testing::repo_id_of(repo.string()) + "/index");
  if (!stream.wait_for_type("completed", 1, seconds(120))) {
    std::printf("watch_run: the first run did not complete\n");
    return 1;
  }
  std::vector<double> service;
  for (int i = 0; i < saves; ++i) {
    const auto t0 = steady_clock::now();
    std::ofstream(repo / "src" / "m7.py") << "def f7(x):\n    return x - " << i << "\n";
    if (!stream.wait_for_type("started", static_cast<std::size_t>(i) + 2, seconds(60)) ||
        !stream.wait_for_type("completed", static_cast<std::size_t>(i) + 2, seconds(60))) {
      std::printf("watch_run: save %d started no run\n", i + 1);
      return 1;
    }
    std::size_t seen = 0;
    for (const auto& m : stream.messages()) {
      if (m.event.value("type", "") == "started" && ++seen == static_cast<std::size_t>(i) + 2) {
        service.push_back(duration<double, std::milli>(m.at - t0).count());
      }
    }
    std::printf("save %d: %.0f ms to its run's start\n", i + 1, service.back());
  }
  const double a = mean(alone);
  const double s = mean(service);
  std::printf(
      "save to run start (service, mean of %d): %.0f ms | baseline watcher alone, save to trigger: %.0f ms | "
      "ratio %.2f\n",
      saves, s, a, a > 0 ? s / a : 0.0);
  return 0;
}
