// The records in which parsing reports what a file defines (`Symbol`) and what it calls
// (`RawEdge`), and the helpers every language extractor uses to build them.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::parsing {

enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Trait = 3,
  Impl = 4,
  Class = 5,
  Module = 6,
  Interface = 7,
  Enum = 8,
  Extension = 9,
};

// "function", "method", ... : the text stored in a symbol row and matched by the kind filter.
std::string_view symbol_kind_text(SymbolKind kind);

struct Symbol {
  std::string file;
  std::vector<std::string> scope;  // enclosing definitions, outermost first, without `name`
  std::string name;
  SymbolKind kind = SymbolKind::Function;
  std::uint32_t line_start = 0;          // 1-based, inclusive
  std::uint32_t line_end = 0;            // 1-based, inclusive
  std::optional<std::string> signature;  // never set by an extractor
  std::optional<std::string> parent;     // fqn of the innermost enclosing recorded definition

  bool operator==(const Symbol&) const = default;
};

// The definition a call is made from: equal in file, scope and name to that definition's Symbol.
struct CallRef {
  std::string file;
  std::vector<std::string> scope;
  std::string name;

  bool operator==(const CallRef&) const = default;
};

enum class EdgeKind : std::uint8_t { Call = 0, Uses = 1 };

struct RawEdge {
  CallRef from;
  std::string to_name;  // the callee as written at the call site
  std::optional<std::string> import_path;
  std::uint32_t line = 0;  // 1-based
  EdgeKind kind = EdgeKind::Call;

  bool operator==(const RawEdge&) const = default;
};

Symbol new_symbol(std::string_view file, std::string_view name, std::vector<std::string> scope,
                  SymbolKind kind, std::uint32_t line_start, std::uint32_t line_end,
                  std::optional<std::string> signature, std::optional<std::string> parent);

// file, every scope element, then name, joined with "::" (nothing escaped).
std::string symbol_fqn(const Symbol& symbol);
std::string symbol_fqn(const CallRef& ref);
std::string fqn_of(std::string_view file, const std::vector<std::string>& scope, std::string_view name);

// Absent for an empty scope; otherwise the last element is the name, the rest the scope.
std::optional<CallRef> make_call_ref(std::string_view file, const std::vector<std::string>& scope);

// The source bytes of `node`; the empty text when they are not valid UTF-8. Offsets beyond the
// source are clamped, so this never fails.
std::string node_text(TSNode node, std::string_view source);
// Same, without a copy (valid while `source` lives).
std::string_view node_text_view(TSNode node, std::string_view source);

}  // namespace orvane::parsing
