// Test support: checks that the node kinds and field names an extractor compares exist in the
// grammar it runs on, both in the compiled grammar (ts_language_symbol_for_name,
// ts_language_field_id_for_name) and in the grammar package's node-types.json.
//
// Use in an extractor's test:
//   EXPECT_THAT(missing_grammar_names("python", tree_sitter_python(),
//                                     {"class_definition", "call"}, {"name", "function"}),
//               testing::IsEmpty());
//
// Thread safety: reads files; call from tests only.
#pragma once

#include <tree_sitter/api.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::parsing {

// "kind <name>" or "field <name>" (with " (node-types.json)" when only the JSON lacks it) for every
// name that is missing; empty when all exist. `grammar_name` is the short name of the grammar in
// third_party/CMakeLists.txt ("python", "c_sharp", ...).
std::vector<std::string> missing_grammar_names(std::string_view grammar_name, const TSLanguage* grammar,
                                               std::initializer_list<std::string_view> kinds,
                                               std::initializer_list<std::string_view> fields);

}  // namespace orvane::parsing
