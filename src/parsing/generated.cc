#include "parsing/generated.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::parsing {

namespace {

// "[^/\\]" is a class of one whole character (the set is compiled as UTF-8), not one byte.
constexpr std::array<std::string_view, 41> kPatterns = {
    // Go files
    R"(\.pb\.go$)",
    R"(_grpc\.pb\.go$)",
    R"(_mock\.go$)",
    R"(mock_[^/\\]+\.go$)",
    R"(_string\.go$)",
    R"(_gen\.go$)",
    R"(wire_gen\.go$)",
    R"(ent/[^/\\]+\.go$)",
    R"(zzgenerated[^/\\]*\.go$)",
    R"(zz_generated[^/\\]*\.go$)",
    // TypeScript and JavaScript files and folders
    R"(\.generated\.(ts|js|tsx|jsx)$)",
    R"(\.g\.(ts|js)$)",
    R"(__generated__/)",
    R"(generated/[^/\\]+\.(ts|js|tsx|jsx)$)",
    R"(dist/[^/\\]+\.(js|mjs|cjs)$)",
    R"(\.next/)",
    R"(\.nuxt/)",
    // Python files
    R"(_pb2\.py$)",
    R"(_pb2_grpc\.py$)",
    R"(_generated\.py$)",
    // C and C++ files
    R"(\.pb\.(h|cc|cpp)$)",
    R"(\.grpc\.pb\.(h|cc|cpp)$)",
    R"(moc_[^/\\]+\.cpp$)",
    R"(ui_[^/\\]+\.h$)",
    R"(\.tab\.(c|h)$)",
    R"(lex\.yy\.c$)",
    // C# files
    R"(\.Designer\.cs$)",
    R"(\.g\.cs$)",
    R"(\.generated\.cs$)",
    R"(Migrations/[^/\\]+\.cs$)",
    // Build output folders
    R"(generated-sources/)",
    R"(target/generated/)",
    R"(build/generated/)",
    // Swift files
    R"(\.generated\.swift$)",
    R"(Generated/[^/\\]+\.swift$)",
    // Dart files
    R"(\.g\.dart$)",
    R"(\.freezed\.dart$)",
    // Build, dependency and cache folders
    R"(target/[^/\\]+/build/)",
    R"(vendor/)",
    R"(node_modules/)",
    R"(__pycache__/)",
};

RE2::Set* build_set() {
  RE2::Options options;  // UTF-8, case-sensitive, '$' only at the very end, no multi-line
  options.set_log_errors(false);
  auto* set = new RE2::Set(options, RE2::UNANCHORED);
  bool ok = true;
  for (std::string_view p : kPatterns) ok = ok && set->Add(p, nullptr) >= 0;
  ok = ok && set->Compile();
  if (!ok) {
    std::fputs("generated-file regex patterns must compile\n", stderr);
    std::abort();
  }
  return set;
}

const RE2::Set& generated_file_patterns() {
  static const RE2::Set* set = build_set();  // thread-safe one-time build, kept for the process
  return *set;
}

}  // namespace

std::span<const std::string_view> generated_file_pattern_texts() { return kPatterns; }

bool is_generated_file(std::string_view path) {
  const RE2::Set& set = generated_file_patterns();
  if (path.find('\\') == std::string_view::npos) return set.Match(path, nullptr);
  std::string copy(path);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  return set.Match(copy, nullptr);
}

}  // namespace orvane::parsing
