/*
 * Spawns a child with a filtered environment, gathers its output through two pipes, and sends
 * single HTTP requests to a local port. Nothing reads in the background: pump moves bytes from the
 * pipes to out_ and err_, and the waits, out, err and the destructor call it, so a child that
 * writes a lot stalls on a full pipe until one of them runs. reap alone records the end, in
 * status_ and end_signal_. Once status_ is set, the process id must not be waited for or signalled
 * again, as the system may reuse it.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace orvane::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path_ =
      fs::temp_directory_path() / ("orvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

fs::path orvaned_path() { return ORVANED_BINARY; }

Process::Process(const fs::path& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // Filtered before env is laid on top, so a test can still pass an ORVANE_ variable of its own.
    if (k.rfind("ORVANE_", 0) == 0) continue;
    vars[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipes out of children started later; a copy of a write end held there
  // would keep the reader from seeing the end of the output. The dup2 actions below clear the flag
  // on the child's 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

bool has_sanitizer_report(const std::string& text) {
  // The colons around "runtime error" matter: "x.cc:1:2: runtime error: load" matches, while a log
  // line that ends in "failed: runtime error" does not.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           ": runtime error: ", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

Process::~Process() {
  // What the child wrote and how it ended count before the kill below hides them.
  drain();
  if (!status_) reap(WNOHANG);
  // A child that aborted has end_signal_ 6 and killed_ false, which counts as a crash; one ended
  // earlier through kill() has killed_ set and does not.
  const bool crashed = end_signal_ != 0 && !killed_;
  kill();
  drain();
  if (crashed || has_sanitizer_report(err_)) {
    const std::size_t tail = err_.size() > 20000 ? err_.size() - 20000 : 0;
    ADD_FAILURE() << "child " << pid_ << " crashed or reported a fault"
                  << (crashed ? " (ended by signal " + std::to_string(end_signal_) + ")" : std::string())
                  << "; its standard error:\n"
                  << err_.substr(tail);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads whatever the child has written so far, without waiting.
void Process::drain() {
  // A round adds at most 4096 bytes per pipe, and the loop ends at the first that adds none. The
  // cap keeps a child that never stops writing from holding the destructor for ever.
  for (int i = 0; i < 10000; ++i) {
    const std::size_t before = out_.size() + err_.size();
    pump(std::chrono::milliseconds(0));
    if (out_.size() + err_.size() == before) return;
  }
}

// Records the child's end if it has ended (`options` as for waitpid); true if it has.
bool Process::reap(int options) {
  int st = 0;
  // waitpid with -1 would collect any child, hence the check of pid_. It gives 0 for a child still
  // running and -1 on error; both count as not ended.
  if (pid_ <= 0 || ::waitpid(pid_, &st, options) != pid_) return false;
  end_signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // A signal is given as the shell does, 128 plus its number: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

void Process::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A closed pipe can report POLLHUP without POLLIN; read then gives 0 and nothing is appended.
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_.find(needle) != std::string::npos) return true;
    if (status_) return false;
    pump(std::chrono::milliseconds(50));
    if (!status_ && reap(WNOHANG)) {
      // The child's last output may still be in the pipe; 20 rounds take up to 81920 bytes of it.
      for (int i = 0; i < 20; ++i) pump(std::chrono::milliseconds(5));
      return out_.find(needle) != std::string::npos;
    }
  }
  return out_.find(needle) != std::string::npos;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    // Reading while waiting keeps the child from blocking on a full pipe, in which case it would
    // never exit.
    pump(std::chrono::milliseconds(20));
    reap(WNOHANG);
  }
  if (status_) {
    for (int i = 0; i < 20; ++i) pump(std::chrono::milliseconds(2));
  }
  return status_;
}

void Process::kill() {
  // A child that ended by itself is reaped first, so killed_ stays false and the destructor still
  // sees its crash.
  if (pid_ > 0 && !status_ && !reap(WNOHANG)) {
    killed_ = true;
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

std::string Process::out() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::string Process::err() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

std::optional<HttpReply> http_request(int port, const std::string& method, const std::string& target,
                                      const std::string& body, const std::vector<std::string>& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = resp.find("\r\n\r\n");
  // The status is characters 9 to 11 of "HTTP/1.1 200", so a reply needs at least 12.
  if (head_end == std::string::npos || resp.size() < 12) return std::nullopt;
  HttpReply r;
  r.status = std::stoi(resp.substr(9, 3));
  r.headers = resp.substr(0, head_end);
  r.body = resp.substr(head_end + 4);
  // De-chunk if needed.
  if (r.headers.find("chunked") != std::string::npos) {
    std::string out;
    std::size_t pos = 0;
    while (pos < r.body.size()) {
      const auto eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and len 5: the data starts at 3, and pos moves to
      // 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
      const std::size_t len = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      out += r.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    r.body = out;
  }
  return r;
}

}  // namespace orvane::testing
