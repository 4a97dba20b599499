// The command line of orvaned: four optional options, each with an environment fallback.
//
// No defaults are applied here; start-up supplies them. `parse_cli` prints help (exit 0) or a
// parse error with a usage line (exit 2) and ends the process itself; `parse_cli_args` is the pure
// form used by it and by tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::cli {

struct Cli {
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> embeddings_dir;
};

// One declared option.
struct OptionSpec {
  const char* long_name;   // "--port"
  const char* id;          // "port"
  const char* value_name;  // "PORT"
  const char* env;         // "ORVANE_PORT"
  const char* help;
  std::vector<const char*> long_help;  // paragraphs; empty: `help` serves both listings
};

struct Command {
  const char* name;
  const char* about;
  std::vector<OptionSpec> options;
};

Command build_cli_command();

// The brief (-h) and full (--help) listings.
std::string render_help(const Command& cmd, bool full);

// What parsing ends in when it does not give a Cli: text for stdout or stderr and the exit status.
struct Exit {
  int code;
  std::string out;
  std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::variant<Cli, Exit> parse_cli_args(const std::vector<std::string>& args, const EnvLookup& env);

// Reads the process's arguments and environment; returns only on success.
Cli parse_cli(int argc, char** argv);

}  // namespace orvane::cli
