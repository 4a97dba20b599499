// What parsing one file yields.
//
// Thread safety: a plain value owned by the caller.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "parsing/chunker.h"
#include "parsing/symbols.h"

namespace orvane::parsing {

struct ParseResult {
  std::vector<Symbol> symbols;  // in the order the extractor produced them (pre-order)
  std::vector<RawEdge> edges;   // in the order the extractor produced them
  std::vector<Chunk> chunks;    // ordered by position in the file
  // The include map of a C or C++ file; empty for every other language. No caller reads it.
  std::unordered_map<std::string, std::string> includes;
};

}  // namespace orvane::parsing
