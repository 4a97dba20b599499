// How each language is parsed: its grammar, and its extractor or whole-file parser.
//
// Adding a language's extractor:
//   1. Write src/parsing/extract_<lang>.cc defining the function declared in extractors.h (walk
//      the tree with walk_tree/WalkContext from walk.h; build KindSet and field ids once per
//      grammar in a function-local static). CMake picks up extract_*.cc and *_test.cc by glob.
//   2. In dispatch.cc, replace the `nullptr` extractor of that language's row by the function.
//   3. Write src/parsing/extract_<lang>_test.cc: a table of small sources with the expected
//      symbols and edges (see extract_python_test.cc), and a grammar-coverage check of every node
//      kind and field the extractor names (grammar_coverage.h).
// A language whose row has no extractor is still parsed and chunked along its syntax tree, with no
// symbols or edges.
//
// Thread safety: the table is immutable.
#pragma once

#include <tree_sitter/api.h>

#include "parsing/extractors.h"
#include "parsing/language.h"

namespace orvane::parsing {

struct LanguageSupport {
  Language language;
  ExtractFn extract;         // nullptr: no symbols or edges (yet)
  ParseWholeFn parse_whole;  // set where a language owns its whole file (C, C++)
};

const LanguageSupport& language_support(Language language);

}  // namespace orvane::parsing
