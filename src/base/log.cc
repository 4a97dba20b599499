/*
 * Turns log events into text lines and sends them to standard output or, under capture, to a
 * string buffer. A filter text is parsed into a default level plus per-target directives; the
 * helpers in log.h ask `enabled` first and then call `emit`, which does not consult the filter
 * itself. Settings, buffer and spdlog logger share one process-wide state built on first use.
 * Writers hold its mutex, while `enabled` reads the filter without it, so the filter must be
 * installed before other threads log.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/text.h"

namespace orvane::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = text::to_lower_ascii(s);
  if (l == "trace") return Level::kTrace;
  if (l == "debug") return Level::kDebug;
  if (l == "info") return Level::kInfo;
  if (l == "warn" || l == "warning") return Level::kWarn;
  if (l == "error") return Level::kError;
  if (l == "off") return Level::kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Matches whole `::` segments: directive `orvaned` covers `orvaned` and `orvaned::store` but not
// `orvanedx`.
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

// Names are padded to five characters so that targets line up in the output.
const char* level_name(Level l) {
  switch (l) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
    case Level::kOff: return "  OFF";
  }
  return "";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
    default: return "";
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

struct State {
  std::mutex mu;  // guards captured and the write order of lines
  // The dereference relies on kDefaultFilter being valid filter text.
  Filter filter = *Filter::parse(kDefaultFilter);
  bool color = false;
  bool capture = false;
  std::string captured;
  std::shared_ptr<spdlog::logger> out;
};

State& state() {
  static State* s = [] {
    // Never deleted, so code that logs from destructors at process exit still finds a live state.
    auto* st = new State();
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    st->out = std::make_shared<spdlog::logger>("orvaned", sink);
    // `format_line` and `emit` already supply time and level, so spdlog prints the bare message.
    st->out->set_pattern("%v");
    // Filtering is done by `Filter`; spdlog must let every line through and flush each one.
    st->out->set_level(spdlog::level::trace);
    st->out->flush_on(spdlog::level::trace);
    return st;
  }();
  return *s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  for (std::string_view part : text::split(text, ',')) {
    part = text::trim(part);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    // A part without `=` sets the default level; if several are given, the last one wins.
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.default_level_ = *lvl;
    } else {
      const auto target = text::trim(part.substr(0, eq));
      auto lvl = parse_level(text::trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  // Text with no usable part, such as "" or ",,", is refused rather than read as a filter that
  // logs errors only.
  if (!any) return std::nullopt;
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching target wins. `>=` lets the later of two directives for the same target
    // win, so `a=info,a=debug` gives debug.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  const Level min = best ? best->level : default_level_;
  // kOff is the highest value, so it is tested on its own instead of by comparison alone.
  return min != Level::kOff && level >= min;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string line;
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    // Escaping happens only inside quotes: `a"b` becomes `"a\"b"`, while `a\b` has nothing that
    // calls for quotes and is written as it is.
    if (needs_quotes(f.value)) {
      line += '"';
      for (char c : f.value) {
        if (c == '"' || c == '\\') line += '\\';
        // A newline is written as backslash and `n`, so a field value cannot split the log line.
        if (c == '\n') {
          line += "\\n";
          continue;
        }
        line += c;
      }
      line += '"';
    } else {
      line += f.value;
    }
  }
  return line;
}

void install(Filter filter, bool color) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.filter = std::move(filter);
  s.color = color;
}

void install_from_env() {
  std::optional<Filter> f;
  // An unset, malformed or unparsable variable falls back to the default filter.
  if (const char* v = std::getenv(kFilterEnvVar); v != nullptr && text::is_valid_utf8(v)) f = Filter::parse(v);
  if (!f) f = Filter::parse(kDefaultFilter);
  const char* nc = std::getenv("NO_COLOR");
  install(std::move(*f), !(nc != nullptr && *nc != '\0'));
}

void capture_for_tests(bool on) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.capture = on;
  // Cleared on both switches, so lines of an earlier capture never leak into the next.
  s.captured.clear();
}

std::string take_captured() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return std::exchange(s.captured, {});
}

ScopedCapture::ScopedCapture(std::string_view filter) {
  // `filter` must parse, since the result is dereferenced directly. The filter and the colour
  // setting stay installed after destruction.
  install(*Filter::parse(filter), false);
  capture_for_tests(true);
}

ScopedCapture::~ScopedCapture() { capture_for_tests(false); }

bool enabled(std::string_view target, Level level) { return state().filter.enabled(target, level); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  std::lock_guard lk(s.mu);
  // Formatted under the lock because colour and capture are shared state; captured lines carry no
  // colour codes.
  std::string line = stamp + format_line(level, target, message, fields, s.color && !s.capture);
  if (s.capture) {
    s.captured += line;
    s.captured += '\n';
    return;
  }
  // The line is passed as a plain string, not a format string, so braces in it are printed
  // literally.
  s.out->info(line);
}

}  // namespace orvane::log
