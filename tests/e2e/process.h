// Test support: runs the real orvaned binary as a child process with its own HOME, environment and
// arguments, captures its standard output and error, and waits for lines or its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

class Process {
 public:
  // Starts `binary` with `args`; the environment is the test's own minus every ORVANE_ variable,
  // then `env` on top (an empty optional value removes the variable).
  Process(const std::filesystem::path& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env);
  // Kills the child if it still runs. Fails the current test when the child wrote a sanitizer
  // report or was ended by a signal it was not sent by kill().
  ~Process();

  // Waits until standard output holds `needle`; false on exit or time-out.
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit status; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill();
  // The child's process id, for signals a test sends it (a stop and a continue).
  pid_t pid() const { return pid_; }

  std::string out();
  std::string err();

 private:
  void pump(std::chrono::milliseconds wait);
  void drain();
  bool reap(int options);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  int end_signal_ = 0;  // the signal that ended the child, 0 if it exited
  bool killed_ = false;
};

// True when `text` holds a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer.
bool has_sanitizer_report(const std::string& text);

// The path of the orvaned binary under test (set by CMake).
std::filesystem::path orvaned_path();

// One HTTP/1.1 request to 127.0.0.1:port; returns the status code and the body.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};
std::optional<HttpReply> http_request(int port, const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const std::vector<std::string>& headers = {});

}  // namespace orvane::testing
