/*
 * Runs the built-in grammars on small programs and checks the lookups around them: language to
 * grammar, language to dispatch row, and names to grammar symbols. The sample map is keyed by the
 * same short names as all_grammars(), so a grammar added without a sample fails the first test.
 * The refusal test works on altered copies of a TSLanguage, while the other tests use the grammars
 * as they are.
 */
#include "parsing/grammars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "parsing/dispatch.h"
#include "parsing/grammar_coverage.h"
#include "parsing/ts_handles.h"
// The grammar-side layout of TSLanguage, to build grammars of versions the runtime refuses.
#include "node_modules/tree-sitter/vendor/tree-sitter/lib/src/parser.h"

namespace orvane::parsing {
namespace {

// A small valid program per grammar, and the root kind it must parse to.
struct Sample {
  std::string_view source;
  std::string_view root_kind;
};

// The map is a function-local static, so it is built once and each call returns the same object.
// The first test relies on this when it compares an iterator from one call with end() from
// another.
const std::map<std::string_view, Sample>& samples() {
  static const std::map<std::string_view, Sample> s = {
      {"c", {"int add(int a, int b) { return a + b; }\n", "translation_unit"}},
      {"cpp", {"namespace n { class A { public: int f() { return 1; } }; }\n", "translation_unit"}},
      {"c_sharp", {"namespace N { class A { void M() { Foo(); } } }\n", "compilation_unit"}},
      {"dart", {"void main() { print('hi'); }\n", "program"}},
      {"go", {"package main\n\nfunc main() { println(1) }\n", "source_file"}},
      {"java", {"class A { void m() { foo(); } }\n", "program"}},
      {"javascript", {"function f(x) { return g(x); }\n", "program"}},
      {"kotlin", {"fun main() { println(\"hi\") }\n", "source_file"}},
      {"lua", {"local function f(x) return g(x) end\n", "chunk"}},
      {"luau", {"local function f(x: number): number return x end\n", "chunk"}},
      {"objc", {"@interface A : NSObject\n- (void)m;\n@end\n", "translation_unit"}},
      {"pascal", {"program P;\nbegin\n  WriteLn('hi');\nend.\n", "root"}},
      {"php", {"<?php\nfunction f() { return g(); }\n", "program"}},
      {"python", {"def f(x):\n    return g(x)\n", "module"}},
      {"ruby", {"class A\n  def m\n    foo\n  end\nend\n", "program"}},
      {"rust", {"fn main() { println!(\"hi\"); }\n", "source_file"}},
      {"svelte", {"<script>\n  let x = 1;\n</script>\n<p>{x}</p>\n", "document"}},
      {"swift", {"func f() -> Int { return g() }\n", "source_file"}},
      {"typescript", {"function f(x: number): number { return g(x); }\n", "program"}},
  };
  return s;
}

TEST(Grammars, EveryGrammarLoadsAndParsesItsSample) {
  // Equal sizes, together with the lookup of each name below, mean that no sample is left without
  // a grammar as long as the table's names are unique.
  ASSERT_EQ(all_grammars().size(), samples().size());
  for (const GrammarInfo& info : all_grammars()) {
    SCOPED_TRACE(std::string(info.name));
    const TSLanguage* grammar = info.entry();
    ASSERT_NE(grammar, nullptr);
    const uint32_t abi = ts_language_abi_version(grammar);
    // The accepted range is 13 to 15; the refusal test below uses 12 and 16, the values just
    // outside it.
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    const auto it = samples().find(info.name);
    ASSERT_NE(it, samples().end());
    ParseOutcome outcome = parse_source(grammar, it->second.source);
    ASSERT_EQ(outcome.status, ParseOutcome::Status::kOk);
    // The node only refers to the tree that outcome owns, so outcome has to stay alive for the
    // checks that follow.
    const TSNode root = ts_tree_root_node(outcome.tree.get());
    EXPECT_EQ(std::string_view(ts_node_type(root)), it->second.root_kind);
    // The error flag covers the whole tree below the root, so a syntax error deep in the sample
    // fails here even if the root kind is right.
    EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
    // An empty program can have the right root kind and no error, so this makes sure that
    // something was really parsed.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
  }
}

TEST(Grammars, LanguagesMapToTheirGrammar) {
  // Languages listed here must give exactly this grammar. Comparing pointers is enough, because an
  // entry point returns the address of static data.
  const std::map<Language, const TSLanguage*> expected = {
      {Language::Python, tree_sitter_python()},
      {Language::JavaScript, tree_sitter_javascript()},
      {Language::TypeScript, tree_sitter_typescript()},
      {Language::Tsx, tree_sitter_javascript()},  // TSX files use the JavaScript grammar
      {Language::C, tree_sitter_c()},
      {Language::Cpp, tree_sitter_cpp()},
      {Language::CSharp, tree_sitter_c_sharp()},
      {Language::Php, tree_sitter_php()},
      {Language::ObjectiveC, tree_sitter_objc()},
      {Language::Svelte, tree_sitter_svelte()},
      {Language::Pascal, tree_sitter_pascal()},
      {Language::Liquid, nullptr},
      {Language::Other, nullptr},
  };
  for (const auto& [language, grammar] : expected) {
    EXPECT_EQ(grammar_for(language), grammar) << language_display(language);
  }
  // Languages not listed above only have to have some grammar. Liquid and Other are skipped
  // because the map already expects nullptr for them.
  for (Language language : kAllLanguages) {
    if (language == Language::Liquid || language == Language::Other) continue;
    EXPECT_NE(grammar_for(language), nullptr) << language_display(language);
  }
}

TEST(Grammars, DispatchTableHasOneRowPerLanguageInOrder) {
  for (Language language : kAllLanguages) {
    // A row carries its own language, so one that is missing or out of place shows up as a
    // mismatch.
    EXPECT_EQ(language_support(language).language, language) << language_display(language);
  }
}

TEST(Grammars, NullOrRefusedGrammarIsReportedNotParsed) {
  EXPECT_EQ(parse_source(nullptr, "x").status, ParseOutcome::Status::kLanguageRefused);
  // Copy a grammar built for ABI 15, whose static struct has the whole current layout.
  ASSERT_EQ(ts_language_abi_version(tree_sitter_lua()), 15u);
  for (uint32_t abi : {12u, 16u}) {
    // The copy is shallow: its inner tables are still those of the Lua grammar, and only the
    // version number differs. The shared static grammar is left untouched.
    TSLanguage copy = *tree_sitter_lua();
    copy.abi_version = abi;
    const ParseOutcome outcome = parse_source(&copy, "local x = 1\n");
    EXPECT_EQ(outcome.status, ParseOutcome::Status::kLanguageRefused) << abi;
    EXPECT_EQ(outcome.tree, nullptr);
  }
  // This is the control: an unaltered copy parses, so the refusals above come from the version
  // number and not from the copying.
  TSLanguage supported = *tree_sitter_lua();
  EXPECT_EQ(parse_source(&supported, "local x = 1\n").status, ParseOutcome::Status::kOk);
}

TEST(GrammarCoverage, ReportsMissingKindsAndFields) {
  EXPECT_THAT(missing_grammar_names("python", tree_sitter_python(), {"call", "class_definition"},
                                    {"name", "function"}),
              testing::IsEmpty());
  // Kinds are reported before fields. Neither entry has the node-types.json suffix, because the
  // compiled grammar lacks these names too.
  EXPECT_THAT(missing_grammar_names("python", tree_sitter_python(), {"no_such_kind"}, {"no_such_field"}),
              testing::ElementsAre("kind no_such_kind", "field no_such_field"));
  // With no names to check, the missing node-types.json is still reported, so a misspelt grammar
  // name cannot pass as an empty result.
  EXPECT_THAT(missing_grammar_names("nonexistent", tree_sitter_python(), {}, {}),
              testing::ElementsAre("node-types.json of nonexistent"));
}

}  // namespace
}  // namespace orvane::parsing
