// Helpers for the parsing tests: compact views of symbols and edges.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "parsing/parse_result.h"
#include "parsing/symbols.h"

namespace orvane::parsing {

// "kind fqn [start-end] parent=<fqn or ->".
inline std::string describe(const Symbol& s) {
  return std::string(symbol_kind_text(s.kind)) + " " + symbol_fqn(s) + " [" + std::to_string(s.line_start) +
         "-" + std::to_string(s.line_end) + "] parent=" + s.parent.value_or("-");
}

// "from_fqn -> to_name @line".
inline std::string describe(const RawEdge& e) {
  return symbol_fqn(e.from) + " -> " + e.to_name + " @" + std::to_string(e.line);
}

template <class T>
std::vector<std::string> describe_all(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(describe(item));
  return out;
}

}  // namespace orvane::parsing
