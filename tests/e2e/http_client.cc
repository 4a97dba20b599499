/*
 * Gives the tests two ways to make one blocking HTTP request to 127.0.0.1. One spawns the curl
 * program, which leaves status, head and body in separate temporary files that are read back once
 * it exits. The other writes the caller's bytes to a socket, collects what comes back until close
 * or deadline, and splits it itself. Neither keeps state between calls.
 */
#include "tests/e2e/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvane::testing {
namespace {

// A file that was never created reads as an empty string, as when curl got no reply to write out.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

CurlReply curl(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::vector<std::string>& extra_args) {
  TempDir tmp;
  const auto body_file = tmp.path() / "body";
  const auto head_file = tmp.path() / "head";
  const auto out_file = tmp.path() / "out";
  const auto status_file = tmp.path() / "status";
  std::vector<std::string> args = {"curl", "-sS",         "--max-time",      "60", "-X",
                                   method, "-o",          out_file.string(), "-D", head_file.string(),
                                   "-w",   "%{http_code}"};
  // An empty body sends no data option and no content type, so a POST without a body goes out
  // bare.
  if (!body.empty()) {
    std::ofstream(body_file, std::ios::binary) << body;
    args.insert(args.end(),
                {"--data-binary", "@" + body_file.string(), "-H", "Content-Type: application/json"});
  }
  // These follow the defaults, so for an option that takes a single value, such as --max-time, the
  // caller's wins.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);

  std::vector<char*> argv;
  // The pointers refer into the strings of `args`, which must not change or grow until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout receives only the -w status code, because -o sends the body elsewhere.
  posix_spawn_file_actions_addopen(&fa, 1, status_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  CurlReply reply;
  // A curl that cannot run fails the test with its name, not as a server that gave no reply.
  const int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("cannot run the curl program (the end-to-end tests' HTTP client; "
                             "scripts/bootstrap installs it): " +
                             std::string(std::strerror(rc)));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Other exit codes don't throw: a refused connection (7) comes back as a reply with status 0.
  if (WIFEXITED(st) && (WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127)) {
    throw std::runtime_error("cannot run the curl program (exit status " + std::to_string(WEXITSTATUS(st)) +
                             "; scripts/bootstrap installs it)");
  }
  const std::string code = slurp(status_file);
  reply.status = code.empty() ? 0 : std::atoi(code.c_str());
  reply.headers = slurp(head_file);
  reply.body = slurp(out_file);
  return reply;
}

std::optional<HttpReply> raw_http(int port, const std::string& wire, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  // One deadline covers the whole reply, so data trickling in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // Running out of time keeps the bytes received so far, and they are still parsed below.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos || resp.size() < 12) return std::nullopt;
  HttpReply r;
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the minimum of 12
  // bytes.
  r.status = std::atoi(resp.substr(9, 3).c_str());
  r.headers = resp.substr(0, head_end);
  // The body is left as received, so any chunked framing is still in it.
  r.body = resp.substr(head_end + 4);
  return r;
}

}  // namespace orvane::testing
