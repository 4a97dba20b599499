// Parsing one source file into symbols, raw call edges and syntax-aware chunks.
//
// `parse_file(path, source)` detects the language from the path, parses the text with that
// language's tree-sitter grammar, runs the language's extractor (extractors.h, dispatch.h) and the
// chunker (chunker.h). Without a usable tree it still returns line chunks; it never fails.
//
// Thread safety: `parse_file` shares nothing mutable between calls (each call owns its parser and
// trees; the grammars are read-only), so it may run on many threads at once. `FileParser` keeps
// one parser for reuse and belongs to one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/chunker.h"
#include "parsing/generated.h"
#include "parsing/language.h"
#include "parsing/parse_result.h"
#include "parsing/symbols.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {

ParseResult parse_file(std::string_view path, std::string_view source);

// parse_file with a parser kept between files (one per worker thread). Every file still gets a
// fresh parse with no previous tree.
class FileParser {
 public:
  FileParser();
  ParseResult parse(std::string_view path, std::string_view source);

 private:
  ParserPtr parser_;
};

// Walks the tree of a Svelte file and appends the symbols and edges of its script blocks (each
// parsed with TypeScript when its start tag says lang="ts" or lang='ts', else JavaScript), with
// lines counted in the Svelte file.
void parse_svelte(TSNode node, std::string_view path, std::string_view source, std::vector<Symbol>& symbols,
                  std::vector<RawEdge>& edges);

}  // namespace orvane::parsing
