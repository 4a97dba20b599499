// Go: every named type_spec of a type declaration is a struct symbol (whatever type it declares),
// functions and methods are symbols, and every call_expression inside a function is an edge to the
// whole text of its `function` field (fmt.Println, s.handle).
//
// A method's receiver is not part of its scope. Function literals are not symbols: calls inside
// them belong to the enclosing function.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum GoKind { kTypeDecl = 0, kTypeSpec = 1, kFunction = 2, kMethod = 3, kCall = 4 };

constexpr std::string_view kAnonymous = "<anon>";

struct GoGrammar {
  explicit GoGrammar(const TSLanguage* g)
      : kinds(g, {"type_declaration", "type_spec", "function_declaration", "method_declaration",
                  "call_expression"}),
        name(field_id(g, "name")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId function;
};

// The tables of the built-in grammar, or of whatever grammar the tree came from (tests).
const GoGrammar& go_grammar(const TSLanguage* g) { return grammar_tables<GoGrammar, tree_sitter_go>(g); }

}  // namespace

void extract_go(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const GoGrammar& g = go_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kTypeDecl:
        for_each_child(n, [&](TSNode child) {
          if (g.kinds.match(child) != kTypeSpec) return true;
          if (const std::optional<TSNode> name = child_by_field(child, g.name)) {
            c.add_symbol(child, c.text_view(*name), SymbolKind::Struct);
          }
          return true;
        });
        return Step::skip();
      case kFunction:
      case kMethod: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        const SymbolKind kind = g.kinds.match(n) == kMethod ? SymbolKind::Method : SymbolKind::Function;
        return c.define(n, name ? c.text(*name) : std::string(kAnonymous), kind);
      }
      case kCall:
        if (const std::optional<TSNode> fn = child_by_field(n, g.function)) {
          c.add_call(n, c.text(*fn));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
