#include "parsing/symbols.h"

#include <algorithm>

#include "base/text.h"

namespace orvane::parsing {

std::string_view symbol_kind_text(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
      return "function";
    case SymbolKind::Method:
      return "method";
    case SymbolKind::Struct:
      return "struct";
    case SymbolKind::Trait:
      return "trait";
    case SymbolKind::Impl:
      return "impl";
    case SymbolKind::Class:
      return "class";
    case SymbolKind::Module:
      return "module";
    case SymbolKind::Interface:
      return "interface";
    case SymbolKind::Enum:
      return "enum";
    case SymbolKind::Extension:
      return "extension";
  }
  return "function";
}

Symbol new_symbol(std::string_view file, std::string_view name, std::vector<std::string> scope,
                  SymbolKind kind, std::uint32_t line_start, std::uint32_t line_end,
                  std::optional<std::string> signature, std::optional<std::string> parent) {
  Symbol s;
  s.file = std::string(file);
  s.scope = std::move(scope);
  s.name = std::string(name);
  s.kind = kind;
  s.line_start = line_start;
  s.line_end = line_end;
  s.signature = std::move(signature);
  s.parent = std::move(parent);
  return s;
}

std::string fqn_of(std::string_view file, const std::vector<std::string>& scope, std::string_view name) {
  std::size_t size = file.size() + name.size() + 2;
  for (const std::string& s : scope) size += s.size() + 2;
  std::string out;
  out.reserve(size);
  out.append(file);
  for (const std::string& s : scope) {
    out.append("::");
    out.append(s);
  }
  out.append("::");
  out.append(name);
  return out;
}

std::string symbol_fqn(const Symbol& symbol) { return fqn_of(symbol.file, symbol.scope, symbol.name); }

std::string symbol_fqn(const CallRef& ref) { return fqn_of(ref.file, ref.scope, ref.name); }

std::optional<CallRef> make_call_ref(std::string_view file, const std::vector<std::string>& scope) {
  if (scope.empty()) return std::nullopt;
  CallRef ref;
  ref.file = std::string(file);
  ref.scope.assign(scope.begin(), scope.end() - 1);
  ref.name = scope.back();
  return ref;
}

std::string_view node_text_view(TSNode node, std::string_view source) {
  const std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
  const std::size_t end = std::min<std::size_t>(ts_node_end_byte(node), source.size());
  if (start >= end) return {};
  const std::string_view bytes = source.substr(start, end - start);
  if (!text::is_valid_utf8(bytes)) return {};
  return bytes;
}

std::string node_text(TSNode node, std::string_view source) {
  return std::string(node_text_view(node, source));
}

}  // namespace orvane::parsing
