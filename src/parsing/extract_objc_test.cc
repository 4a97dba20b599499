/*
 * Checks how Objective-C definitions and message expressions become symbols and edges, above all
 * how selectors are put together. The case table runs through parse_file, so it also covers the
 * choice of extractor by path. Because an implementation block adds no scope, methods come out
 * there as functions; one test calls extract_objc by hand with a scope already set to reach the
 * method kind. Deep nesting, a real source file and the grammar's names are tested separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "parsing/extractors.h"
#include "parsing/grammar_coverage.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/test_util.h"

namespace orvane::parsing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(ExtractObjc, SymbolAndEdgeRules) {
  const ExtractCase cases[] = {
      {"interface is a class; method declarations yield nothing",
       "@interface Widget : NSObject\n- (void)draw;\n@property int n;\n@end\n",
       {"class w.m::Widget [1-4] parent=-"},
       {}},
      {"category and protocol",
       "@interface Widget (Drawing)\n- (void)draw;\n@end\n@protocol Drawable\n- (void)draw;\n@end\n",
       {"class w.m::Widget [1-3] parent=-", "interface w.m::Drawable [4-6] parent=-"},
       {}},
      {"keyword method in an implementation is a file-level function",
       "@implementation Widget\n- (void)setValue:(id)v forKey:(NSString *)k {\n  [self reload];\n}\n"
       "@end\n",
       {"function w.m::setValue:forKey: [2-4] parent=-"},
       {"w.m::setValue:forKey: -> reload @3"}},
      {"unary, class and variadic methods; nested messages outer first",
       "@implementation Widget\n- (void)reload { }\n+ (instancetype)shared {\n"
       "  return [[Widget alloc] init];\n}\n- (void)log:(NSString *)fmt, ... { }\n@end\n",
       {"function w.m::reload [2-2] parent=-", "function w.m::shared [3-5] parent=-",
        "function w.m::log: [6-6] parent=-"},
       {"w.m::shared -> init @4", "w.m::shared -> alloc @4"}},
      {"keyword messages name their whole selector",
       "@implementation D\n- (void)fill {\n  [dict setObject:v forKey:k];\n"
       "  [dict setObject:v forKey:@\"id\"];\n  [NSString stringWithFormat:@\"%d\", n];\n"
       "  [obj perform:[a b] with:nil];\n}\n@end\n",
       {"function w.m::fill [2-7] parent=-"},
       {"w.m::fill -> setObject:forKey: @3", "w.m::fill -> setObject:forKey: @4",
        "w.m::fill -> stringWithFormat: @5", "w.m::fill -> perform:with: @6", "w.m::fill -> b @6"}},
      {"messages at file level or in a C function yield nothing; C functions are not symbols",
       "void log_event(void) { [Logger flush]; helper(); }\nid g = [Foo bar];\n",
       {},
       {}},
      {"a message in a block belongs to the method",
       "@implementation W\n- (void)go {\n  dispatch_async(q, ^{ [self step]; });\n}\n@end\n",
       {"function w.m::go [2-4] parent=-"},
       {"w.m::go -> step @3"}},
  };
  // Selectors grow one keyword at a time: setValue:forKey: is "setValue:" plus "forKey:", and
  // types or arguments do not mix in because only direct children are read. In log: the comma ends
  // the scan before the variadic part. For [obj perform:[a b] with:nil] the outer message is
  // recorded first as perform:with:, then the walk enters its argument and adds b. Messages met
  // with an empty scope are dropped, which is why the C function and the global initializer give
  // no edges.
  check_parse_file_cases("w.m", cases);
}

TEST(ExtractObjc, ObjectiveCppFilesUseTheSameExtractor) {
  const ParseResult r = parse_file("v.mm", "@implementation V\n- (void)a { [self b]; }\n@end\n");
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function v.mm::a [2-2] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("v.mm::a -> b @2"));
}

// A method reached with a non-empty scope (the extractor called below some definition) is a
// method, and its messages name it with that scope.
TEST(ExtractObjc, MethodKindFollowsTheScope) {
  const std::string source = "@implementation W\n- (void)go { [self step]; }\n@end\n";
  const ParseOutcome outcome = parse_source(tree_sitter_objc(), source);
  // The tree is used right below, so a failed parse has to end the test here.
  ASSERT_EQ(outcome.status, ParseOutcome::Status::kOk);
  std::vector<Symbol> symbols;
  std::vector<RawEdge> edges;
  // The scope {"W"} stands in for an enclosing definition. It makes c.scope() non-empty, which
  // turns go into a method, and the parent string passed in comes back as that symbol's parent.
  extract_objc("w.m", source, ts_tree_root_node(outcome.tree.get()), {"W"}, std::string("w.m::W"), symbols,
               edges);
  EXPECT_THAT(describe_all(symbols), ElementsAre("method w.m::W::go [2-2] parent=w.m::W"));
  EXPECT_THAT(describe_all(edges), ElementsAre("w.m::W::go -> step @2"));
  ASSERT_EQ(edges.size(), 1u);
  // Scope and name are compared as separate fields, which the joined text above cannot tell apart.
  EXPECT_EQ(edges[0].from, (CallRef{"w.m", {"W"}, "go"}));
}

TEST(ExtractObjc, DeeplyNestedInputDoesNotExhaustTheStack) {
  // As deep as the Lua test, and here the nesting sits inside a method body, so both the selector
  // scan and the walk must get by without a stack frame per level.
  const std::size_t depth = 100000;
  const std::string source =
      "@implementation W\n- (void)f {\n  x = " + nested(depth, "[a b]") + ";\n}\n@end\n";
  const ParseResult r = parse_file("deep.m", source);
  EXPECT_THAT(describe_all(r.symbols), ElementsAre("function deep.m::f [2-4] parent=-"));
  EXPECT_THAT(describe_all(r.edges), ElementsAre("deep.m::f -> b @3"));
  EXPECT_FALSE(r.chunks.empty());
}

// A real plugin source (Apache-2.0, see testdata/objc/LICENSE.CDVDevice).
TEST(ExtractObjc, RealWorldFile) {
  const std::filesystem::path path = testdata_path("objc/CDVDevice.m");
  // Binary mode keeps the bytes as stored, with no line-end translation on platforms that do it.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const ParseResult r = parse_file("src/ios/CDVDevice.m", source);
  // As sets these lose order and duplicates, so the checks below are about presence only.
  const std::set<std::string> names = kinds_and_names(r.symbols);
  const std::set<std::string> fqns = fqns_of(r.symbols);
  // Equality is allowed because a definition may start and end on the same line.
  for (const Symbol& s : r.symbols) EXPECT_LE(s.line_start, s.line_end);
  // Both are methods in the source but count as functions, since the implementation block leaves
  // the scope empty. The keyword selector keeps its colon; the unary one has none.
  EXPECT_TRUE(names.contains("function getDeviceInfo:")) << testing::PrintToString(names);
  EXPECT_TRUE(names.contains("function modelVersion")) << testing::PrintToString(names);
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(r.edges.empty());
  for (const RawEdge& e : r.edges) {
    // Every edge must start at a symbol recorded in this file. That holds because a message is
    // recorded only while the scope is non-empty, that is, inside a definition.
    EXPECT_TRUE(fqns.contains(symbol_fqn(e.from))) << describe(e);
    EXPECT_FALSE(e.to_name.empty()) << describe(e);
  }
  EXPECT_FALSE(r.chunks.empty());
}

// The punctuation tokens are listed because selector reading depends on them: a colon completes a
// keyword and a comma ends a definition's scan. class_implementation is not matched by the
// extractor, which simply walks through such blocks to reach the methods.
TEST(ExtractObjc, GrammarHasTheNamesTheExtractorUses) {
  EXPECT_THAT(
      missing_grammar_names(
          "objc", tree_sitter_objc(),
          {"class_interface", "protocol_declaration", "method_definition", "message_expression", "identifier",
           "keyword_declarator", "method_parameter", ":", ",", "compound_statement", "class_implementation"},
          {"method"}),
      IsEmpty());
}

}  // namespace
}  // namespace orvane::parsing
