// Process-wide structured logging.
//
// Every event has a level, a target named after its module ("orvaned", "orvaned::store"), a message
// and named fields. Lines go to standard output as
//   2026-12-15T21:39:53.123456Z  INFO orvaned::store: message name=value name2=value2
// with colour codes unless NO_COLOR is set to a non-empty value.
//
// The filter is a comma-separated list of directives: `target=level` (the target matches itself and
// every target below it at a `::` boundary; the longest matching target wins) or a bare `level`
// (the default for targets no directive names). Levels: trace, debug, info, warn, error, off.
// Without a bare level, unmatched targets log errors only.
//
// Thread safety: `install` once at start-up, before other threads log; everything else may be
// called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace orvane::log {

enum class Level : std::uint8_t { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

inline constexpr const char* kFilterEnvVar = "ORVANE_LOG";
inline constexpr const char* kDefaultFilter = "orvaned=info,warn";

class Filter {
 public:
  // Parses the directive syntax above; nullopt for text that is not a valid filter.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  Level default_level_ = Level::kError;
};

// One named field of an event; the value is formatted when the field is built.
struct Field {
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(format_value(v)) {}

  std::string_view name;
  std::string value;

 private:
  template <class T>
  static std::string format_value(const T& v) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return v.string();
    } else if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else {
      return fmt::format("{}", v);
    }
  }
};

// Installs the process-wide logger. `color` adds ANSI colour codes to the level.
void install(Filter filter, bool color);
// The filter from ORVANE_LOG when it parses, else the default filter; colour unless NO_COLOR is set.
void install_from_env();

// Redirects output into a string buffer (tests); returns what was captured so far on each call.
void capture_for_tests(bool on);
std::string take_captured();

// Test support: installs `filter` and captures every line, from an empty start, until destroyed.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::string take() { return take_captured(); }
};

bool enabled(std::string_view target, Level level);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Formats one line (without the time stamp); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(t, Level::kTrace)) emit(Level::kTrace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(t, Level::kDebug)) emit(Level::kDebug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(t, Level::kInfo)) emit(Level::kInfo, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(t, Level::kWarn)) emit(Level::kWarn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(t, Level::kError)) emit(Level::kError, t, m, f);
}

}  // namespace orvane::log
