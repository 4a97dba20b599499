// JavaScript, TypeScript and TSX (and the script blocks of Svelte files): class declarations,
// class expressions and function declarations are symbols; every `call_expression` inside one is an
// edge to the text of its `function` field. Only named nodes are compared, so the `class` and
// `function` keyword tokens are walked through. Methods, arrow functions and function expressions
// are not symbols: calls inside them belong to the nearest recorded definition.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum JsKind { kClassDeclaration = 0, kClass = 1, kFunctionDeclaration = 2, kCall = 3 };

constexpr std::string_view kAnonymous = "<anonymous>";

struct JsGrammar {
  explicit JsGrammar(const TSLanguage* g)
      : kinds(g, {"class_declaration", "class", "function_declaration", "call_expression"},
              /*named_only=*/true),
        name(field_id(g, "name")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId function;
};

const JsGrammar& js_grammar(const TSLanguage* g) {
  return grammar_tables<JsGrammar, tree_sitter_javascript, tree_sitter_typescript>(g);
}

}  // namespace

void extract_js_ts(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                   const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const JsGrammar& g = js_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kClassDeclaration:
      case kClass:
      case kFunctionDeclaration: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        std::string text = name ? c.text(*name) : std::string(kAnonymous);
        const SymbolKind symbol_kind = kind != kFunctionDeclaration ? SymbolKind::Class
                                       : c.scope().empty()          ? SymbolKind::Function
                                                                    : SymbolKind::Method;
        return c.define(n, std::move(text), symbol_kind);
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
