/*
 * Parses the command line from one option table, which also drives the help listings.
 * parse_cli_args walks the arguments first and then asks the environment for each option not
 * given, and both routes convert values through assign, so they yield the same error texts.
 * Parsing stops at the first error or help request and returns an Exit. Only parse_cli touches the
 * process itself: it supplies the real environment, prints the Exit and ends the program.
 */
#include "main/cli.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/base.h"

namespace orvane::cli {
namespace {

constexpr const char* kUsage = "Usage: orvane [OPTIONS]";
constexpr const char* kMoreInfo = "For more information, try '--help'.";

// Gives the "--port <PORT>" form used in both error messages and help.
std::string opt_display(const OptionSpec& o) { return fmt::format("{} <{}>", o.long_name, o.value_name); }

std::string join_paragraphs(const std::vector<const char*>& ps) {
  std::string out;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += "\n\n";
    out += ps[i];
  }
  return out;
}

// Builds the exit for a bad command line: status 2, with all text in err. Callers pass with_usage
// for unknown or repeated arguments and leave it out when a value is missing or bad.
Exit usage_error(const std::string& message, bool with_usage) {
  std::string err = "error: " + message + "\n\n";
  if (with_usage) err += std::string(kUsage) + "\n\n";
  err += std::string(kMoreInfo) + "\n";
  return Exit{2, "", err};
}

// Parses a port as an unsigned decimal integer within 0..=65535; the error is the reason text.
std::variant<std::uint16_t, std::string> parse_port(const std::string& v) {
  std::string_view s = v;
  // One leading plus is accepted, so "+80" is 80, while "++80" and "-1" fail the digit check
  // below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::string("cannot parse integer from empty string");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    // After overflow n stops growing and cannot wrap, but the scan goes on: "70000" is reported as
    // out of range, "70000x" as an invalid digit.
    if (!overflow) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > 65535) overflow = true;
    }
  }
  if (overflow) return fmt::format("{} is not in 0..=65535", v);
  return static_cast<std::uint16_t>(n);
}

// Converts a raw value into the field of `cli`; returns an error message on failure.
std::optional<std::string> assign(Cli& cli, const OptionSpec& o, const std::string& value) {
  const std::string id = o.id;
  // Paths may hold bytes that are not UTF-8, so the two directory options skip this check. The
  // others must pass it before their value is quoted in a message.
  if (id != "data_dir" && id != "embeddings_dir" && !text::is_valid_utf8(value)) {
    return std::string("invalid UTF-8 was detected in one or more arguments");
  }
  // These ids must match the ones in build_cli_command. An id without a branch stores nothing and
  // still counts as success, so a new option needs a branch here.
  if (id == "port") {
    auto p = parse_port(value);
    if (auto* err = std::get_if<std::string>(&p)) {
      return fmt::format("invalid value '{}' for '{}': {}", value, opt_display(o), *err);
    }
    cli.port = std::get<std::uint16_t>(p);
  } else if (id == "bind") {
    cli.bind = value;
  } else if (id == "data_dir") {
    cli.data_dir = std::filesystem::path(value);
  } else if (id == "embeddings_dir") {
    cli.embeddings_dir = std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

// The order of the options is the order of the help listings and of the environment lookups, so it
// also decides which bad variable is reported first.
Command build_cli_command() {
  Command c{"orvane", "Orvane settings server", {}};
  c.options.push_back({"--port", "port", "PORT", "ORVANE_PORT", "Port to listen on [env: ORVANE_PORT]", {}});
  c.options.push_back({"--bind", "bind", "BIND", "ORVANE_BIND", "Bind address [env: ORVANE_BIND]", {}});
  // The brief text is repeated as the first long paragraph, there with a final period; a change to
  // one belongs in both.
  c.options.push_back(
      {"--data-dir", "data_dir", "DATA_DIR", "ORVANE_DATA_DIR",
       "Data directory base. RocksDB lives at `<data_dir>/rocksdb/`, embedding cache at `<data_dir>/embeddings/`. "
       "settings.json itself stays at `~/.tamsolk/orvane/settings.json` regardless of this value",
       {"Data directory base. RocksDB lives at `<data_dir>/rocksdb/`, embedding cache at `<data_dir>/embeddings/`. "
        "settings.json itself stays at `~/.tamsolk/orvane/settings.json` regardless of this value.",
        "Boot precedence: this flag > env `ORVANE_DATA_DIR` > `Settings.data_dir` (in settings.json) > builtin "
        "default (`~/.tamsolk/orvane`).",
        "Use this to run multiple isolated instances simultaneously: RocksDB takes an exclusive per-directory lock, "
        "so two instances sharing one data dir will fail to open. Pointing each at its own dir avoids the "
        "collision."}});
  c.options.push_back(
      {"--embeddings-dir", "embeddings_dir", "EMBEDDINGS_DIR", "ORVANE_EMBEDDINGS_DIR",
       "Embedding-cache root. The content-addressed cache (keyed by chunk text + model, NOT by repo) is "
       "concurrency-safe, so multiple instances can SHARE one cache and avoid re-embedding identical chunks \u2014 "
       "only RocksDB needs per-instance isolation",
       {"Embedding-cache root. The content-addressed cache (keyed by chunk text + model, NOT by repo) is "
        "concurrency-safe, so multiple instances can SHARE one cache and avoid re-embedding identical chunks \u2014 "
        "only RocksDB needs per-instance isolation.",
        "Boot precedence: this flag > env `ORVANE_EMBEDDINGS_DIR` > `Settings.embeddings_dir` > "
        "`~/.tamsolk/orvane/embeddings` (anchored to home, so instances with different `--data-dir` share one "
        "cache by default)."}});
  return c;
}

std::string render_help(const Command& cmd, bool full) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", cmd.about, kUsage);
  if (full) {
    for (const auto& o : cmd.options) {
      std::string body = o.long_help.empty() ? o.help : join_paragraphs(o.long_help);
      std::string indented;
      for (auto line : text::split(body, '\n')) {
        // Blank lines between paragraphs get no indentation, which keeps trailing spaces out of
        // the listing.
        indented += line.empty() ? "\n" : fmt::format("          {}\n", line);
      }
      out += fmt::format("      {}\n{}\n", opt_display(o), indented);
    }
    out += "  -h, --help\n          Print help (see a summary with '-h')\n";
    return out;
  }
  // Options are indented four columns deeper than "-h, --help", so four is added here and taken
  // off again when padding. The longest option is 33 wide, giving a width of 37, and both kinds of
  // row start their help text at column 41.
  std::size_t width = std::string("-h, --help").size();
  for (const auto& o : cmd.options) width = std::max(width, opt_display(o).size() + 4);
  for (const auto& o : cmd.options) {
    out += fmt::format("      {:<{}}  {}\n", opt_display(o), width - 4, o.help);
  }
  out += fmt::format("  {:<{}}  {}\n", "-h, --help", width, "Print help (see more with '--help')");
  return out;
}

std::variant<Cli, Exit> parse_cli_args(const std::vector<std::string>& args, const EnvLookup& env) {
  const Command cmd = build_cli_command();
  Cli cli;
  std::vector<bool> given(cmd.options.size(), false);
  bool positional_only = false;
  // args[0] is the program name and is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!positional_only && a == "--") {
      positional_only = true;
      continue;
    }
    // Help returns before the environment is read, so a bad variable cannot block it. An error in
    // an earlier argument still wins.
    if (!positional_only && (a == "-h" || a == "--help")) return Exit{0, render_help(cmd, a == "--help"), ""};
    // There are no positional arguments, so anything after "--" is rejected, even a known option,
    // and so are short options such as "-p".
    if (positional_only || !a.starts_with("--")) {
      return usage_error(fmt::format("unexpected argument '{}' found", text::to_valid_utf8(a)), true);
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may contain more of them. "--port=" gives an empty
    // value, which parse_port rejects.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    std::size_t k = 0;
    while (k < cmd.options.size() && name != cmd.options[k].long_name) ++k;
    if (k == cmd.options.size()) {
      return usage_error(fmt::format("unexpected argument '{}' found", text::to_valid_utf8(name)), true);
    }
    const OptionSpec& o = cmd.options[k];
    if (given[k]) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", opt_display(o)), true);
    }
    if (!value) {
      // A following "--..." or "-h" is not taken as the value, but "-1" is and then fails in
      // parse_port. The '=' form can pass a value that starts with "--".
      if (i + 1 >= args.size() || args[i + 1].starts_with("--") || args[i + 1] == "-h") {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", opt_display(o)), false);
      }
      // Advancing i keeps the value from being read as an argument of its own.
      value = args[++i];
    }
    if (auto err = assign(cli, o, *value)) return usage_error(*err, false);
    given[k] = true;
  }
  for (std::size_t k = 0; k < cmd.options.size(); ++k) {
    // A variable overridden by an argument is not even read, so its bad value does no harm.
    if (given[k]) continue;
    auto v = env(cmd.options[k].env);
    // An empty variable counts as unset, unlike an empty value on the command line.
    if (!v || v->empty()) continue;
    if (auto err = assign(cli, cmd.options[k], *v)) return usage_error(*err, false);
  }
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = parse_cli_args(args, [](const char* name) -> std::optional<std::string> {
    // The value is copied at once, because the storage behind getenv belongs to the environment.
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
  if (auto* cli = std::get_if<Cli>(&r)) return std::move(*cli);
  const Exit& e = std::get<Exit>(r);
  std::fputs(e.out.c_str(), stdout);
  std::fputs(e.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(e.code);
}

}  // namespace orvane::cli
