// Helpers for the parsing tests: compact views of symbols and edges, running one extractor on a
// source text, checking tables of extraction cases, reading test data and capturing warnings.
//
// Header-only test support for parsing_test; not thread safe (the log capture is process-wide).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "parsing/extractors.h"
#include "parsing/parse_result.h"
#include "parsing/parsing.h"
#include "parsing/symbols.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

#ifndef ORVANE_PARSING_TESTDATA_DIR
#error "ORVANE_PARSING_TESTDATA_DIR must name src/parsing/testdata (set in src/parsing/CMakeLists.txt)"
#endif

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

// What one extractor appended for one file.
struct Extracted {
  std::vector<Symbol> symbols;
  std::vector<RawEdge> edges;
};

// Parses `source` with `grammar` and runs `fn` on the root, as parse_file does (empty scope, no
// parent). A source the grammar refuses is a test failure and yields nothing.
inline Extracted extract_with(const TSLanguage* grammar, ExtractFn fn, std::string_view file,
                              std::string_view source) {
  Extracted out;
  const ParseOutcome parsed = parse_source(grammar, source);
  if (parsed.status != ParseOutcome::Status::kOk) {
    const char* name = ts_language_name(grammar);
    ADD_FAILURE() << "source did not parse with the " << (name != nullptr ? name : "given") << " grammar";
    return out;
  }
  fn(file, source, ts_tree_root_node(parsed.tree.get()), {}, std::nullopt, out.symbols, out.edges);
  return out;
}

// One row of a table of extraction cases: a source and the describe() texts it must yield.
struct ExtractCase {
  std::string_view name;
  std::string_view source;
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

// Exactly the expected symbols and edges of `c`, in order; no symbol carries a signature; every
// edge is a call without an import path.
inline void expect_case_result(const ExtractCase& c, const std::vector<Symbol>& symbols,
                               const std::vector<RawEdge>& edges) {
  EXPECT_THAT(describe_all(symbols), testing::ElementsAreArray(c.symbols));
  EXPECT_THAT(describe_all(edges), testing::ElementsAreArray(c.edges));
  for (const Symbol& s : symbols) EXPECT_FALSE(s.signature.has_value());
  for (const RawEdge& e : edges) {
    EXPECT_EQ(e.kind, EdgeKind::Call);
    EXPECT_FALSE(e.import_path.has_value());
  }
}

// Runs `fn` on every case as file `file` and checks it with expect_case_result.
inline void check_extract_cases(const TSLanguage* grammar, ExtractFn fn, std::string_view file,
                                std::span<const ExtractCase> cases) {
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Extracted r = extract_with(grammar, fn, file, c.source);
    expect_case_result(c, r.symbols, r.edges);
  }
}

// The same through parse_file (which picks the grammar from `file`), and no includes.
inline void check_parse_file_cases(std::string_view file, std::span<const ExtractCase> cases) {
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ParseResult r = parse_file(file, c.source);
    expect_case_result(c, r.symbols, r.edges);
    EXPECT_TRUE(r.includes.empty());
  }
}

// Checks every real-file result must pass: ordered line ranges, named callees, some chunks.
inline void expect_well_formed(const ParseResult& r) {
  for (const Symbol& s : r.symbols) EXPECT_LE(s.line_start, s.line_end);
  for (const RawEdge& e : r.edges) EXPECT_FALSE(e.to_name.empty());
  EXPECT_FALSE(r.chunks.empty());
}

// "kind name" of every symbol (no scope): for finding a definition in a large real file.
inline std::set<std::string> kinds_and_names(const std::vector<Symbol>& symbols) {
  std::set<std::string> out;
  for (const Symbol& s : symbols) out.insert(std::string(symbol_kind_text(s.kind)) + " " + s.name);
  return out;
}

// The fqn of every symbol.
inline std::set<std::string> fqns_of(const std::vector<Symbol>& symbols) {
  std::set<std::string> out;
  for (const Symbol& s : symbols) out.insert(symbol_fqn(s));
  return out;
}

// `inner` wrapped in `depth` pairs of brackets: input deep enough to exhaust a recursive walk.
inline std::string nested(std::size_t depth, std::string_view inner, char open = '(', char close = ')') {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// src/parsing/testdata/<relative>.
inline std::filesystem::path testdata_path(std::string_view relative) {
  return std::filesystem::path(ORVANE_PARSING_TESTDATA_DIR) / relative;
}

// The whole of src/parsing/testdata/<relative>; empty when it cannot be read.
inline std::string read_testdata(std::string_view relative) {
  std::ifstream in(testdata_path(relative), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Captures warnings (and worse) for the lifetime of the guard, starting from an empty capture.
class CapturedWarnings : public log::ScopedCapture {
 public:
  CapturedWarnings() : log::ScopedCapture("warn") {}
};

}  // namespace orvane::parsing
