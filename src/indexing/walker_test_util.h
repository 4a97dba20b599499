// Fixture trees for the walker tests: real files, directories, links and FIFOs in a temporary
// directory, and real git run on them as the oracle.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane::indexing::testing {

class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("orvane-walk-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  void write(const std::string& rel, const std::string& content = "x\n") const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::filesystem::create_symlink(target, path_ / rel);
  }
  void fifo(const std::string& rel) const { ::mkfifo((path_ / rel).c_str(), 0644); }

 private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void git_init(const std::filesystem::path& dir) {
  run_command("git init -q " + shell_quote(dir.string()) + " 2>&1");
}

// `git ls-files --others --exclude-standard` run in `dir`: the untracked files git does not
// ignore, relative to `dir`.
inline std::set<std::string> git_untracked(const std::filesystem::path& dir) {
  const std::string out = run_command("git -C " + shell_quote(dir.string()) +
                                      " ls-files -z --others --exclude-standard 2>/dev/null");
  std::set<std::string> files;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      files.insert(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return files;
}

}  // namespace orvane::indexing::testing
