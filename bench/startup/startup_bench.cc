// Start-up time of the service: from process start of the real `orvaned` binary (a temporary HOME,
// a free loopback port) to its "Orvane listening" line, with 0 configured repositories (the
// baseline) and with 50 (real temporary directories), the median of 20 runs each, and the ratio of
// the two. Each case first runs once unmeasured, so the settings file and the data directory exist
// as they do on every later start; then the two cases take turns.
// Usage: startup_bench [--runs N] [--repos N] [--binary PATH]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A port that was free a moment ago: bound to port 0, read back, closed.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A temporary HOME whose settings file lists `repos` repositories, each a real directory holding
// one small source file.
struct Home {
  fs::path root;
  explicit Home(int repos) {
    std::random_device rd;
    root = fs::temp_directory_path() /
           ("orvane-startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const fs::path settings_dir = root / "home" / ".tamsolk" / "orvane";
    fs::create_directories(settings_dir);
    nlohmann::ordered_json doc = {
        {"version", 8},
        {"repos", nlohmann::ordered_json::array()},
        {"embedding",
         {{"provider", "voyage"}, {"model", "voyage-4-lite"}, {"api_keys", nlohmann::json::array()}}},
        {"llm",
         {{"provider", "google"},
          {"rerank_model", "gemini-3.1-flash-lite"},
          {"api_keys", nlohmann::json::array()}}},
    };
    for (int i = 0; i < repos; ++i) {
      const fs::path repo = root / "repos" / ("repo" + std::to_string(i));
      fs::create_directories(repo / "src");
      std::ofstream(repo / "src" / "main.rs") << "fn main() { println!(\"" << i << "\"); }\n";
      doc["repos"].push_back(repo.string());
    }
    std::ofstream(settings_dir / "settings.json") << doc.dump(2);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path home() const { return root / "home"; }
};

// Starts the binary and returns the seconds until its stdout shows the listening line, or nullopt
// when it exits or stays silent for 60 s. The process is killed either way.
std::optional<double> time_one_start(const std::string& binary, const Home& home) {
  const int port = free_port();
  if (port <= 0) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

  // The environment: this one without ORVANE_ variables, with the temporary HOME and no colours.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.starts_with("ORVANE_") || v.starts_with("HOME=")) continue;
    env.push_back(std::move(v));
  }
  env.push_back("HOME=" + home.home().string());
  env.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string port_text = std::to_string(port);
  std::string arg_port = "--port";
  std::string bin = binary;
  char* argv[] = {bin.data(), arg_port.data(), port_text.data(), nullptr};

  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::optional<double> result;
  std::string seen;
  char buf[4096];
  while (pid > 0) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("Orvane listening") != std::string::npos) {
      result = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
  }
  ::close(out[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median start-up times over `runs` starts of each home, after one unmeasured start of each.
// The two homes take turns, so a change of the machine's load touches both alike.
std::optional<std::pair<double, double>> median_starts(const std::string& binary, const Home& a,
                                                       const Home& b, int runs) {
  if (!time_one_start(binary, a) || !time_one_start(binary, b)) return std::nullopt;
  std::vector<double> ta;
  std::vector<double> tb;
  for (int i = 0; i < runs; ++i) {
    auto x = time_one_start(binary, a);
    auto y = time_one_start(binary, b);
    if (!x || !y) return std::nullopt;
    ta.push_back(*x);
    tb.push_back(*y);
  }
  return std::make_pair(median(ta), median(tb));
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = ORVANED_BINARY;
  int runs = 20;
  int repos = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repos") == 0) repos = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  const Home empty(0);
  const Home full(repos);
  const auto times = median_starts(binary, empty, full, runs);
  if (!times) {
    std::printf("startup: %s did not reach its listening line\n", binary.c_str());
    return 1;
  }
  const double base = times->first;
  const double many = times->second;
  std::printf(
      "startup to \"Orvane listening\" (median of %d): %d repos %.1f ms | baseline 0 repos %.1f ms | "
      "ratio %.2f\n",
      runs, repos, many * 1e3, base * 1e3, many / base);
  return 0;
}
