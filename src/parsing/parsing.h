// Parsing one source file into symbols, raw call edges and syntax-aware chunks.
//
// `parse_file(path, source)` detects the language from the path, parses the text with that
// language's tree-sitter grammar, runs the language's extractor (extractors.h, dispatch.h) and the
// chunker (chunker.h). Without a usable tree it still returns line chunks; it never fails.
//
// Every parse has a time budget proportional to the file's size (`ParseBudget`): a grammar that
// takes longer on some input (hostile or garbage text can make a scanner quadratic) is stopped,
// and the file gets line chunks, no symbols and no edges, and one warning naming it.
//
// Public headers of src/parsing: this one, parse_result.h, symbols.h, chunker.h, language.h and
// generated.h; none of them includes a tree-sitter header, and other folders include this header
// only. The rest are internal to the folder; test_util.h and grammar_coverage.h are for its tests.
//
// Thread safety: `parse_file` shares nothing mutable between calls (each call owns its parser and
// trees; the grammars are read-only), so it may run on many threads at once. `FileParser` keeps
// one parser for reuse and belongs to one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/chunker.h"
#include "parsing/generated.h"
#include "parsing/language.h"
#include "parsing/parse_result.h"
#include "parsing/symbols.h"

namespace orvane::parsing {

// The time one file's parses may take: `base` plus `per_byte` for every byte of the file, for all
// the tree-sitter parses of that file together (a Svelte file's script blocks included). The
// default allows 2 s plus 20 us per byte (about 50 KB/s, far below any grammar's usual speed).
struct ParseBudget {
  std::chrono::nanoseconds base = std::chrono::seconds(2);
  std::chrono::nanoseconds per_byte = std::chrono::microseconds(20);

  // The budget for a file of `bytes` bytes (saturating rather than overflowing).
  std::chrono::nanoseconds for_size(std::size_t bytes) const;
};

ParseResult parse_file(std::string_view path, std::string_view source);
ParseResult parse_file(std::string_view path, std::string_view source, const ParseBudget& budget);

// parse_file with a parser kept between files (one per worker thread). Every file still gets a
// fresh parse with no previous tree.
class FileParser {
 public:
  explicit FileParser(ParseBudget budget = {});
  ~FileParser();
  FileParser(FileParser&&) noexcept;
  FileParser& operator=(FileParser&&) noexcept;

  ParseResult parse(std::string_view path, std::string_view source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::parsing
