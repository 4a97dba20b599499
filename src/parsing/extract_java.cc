// Java: classes, interfaces, methods and constructors are symbols; every method_invocation inside
// a definition is an edge to the bare method name (println for System.out.println(x)).
//
// Enums, records and annotation types are walked but not recorded, so their methods take the
// scope around them. Lambdas and anonymous class bodies are not symbols either; object creation
// is not a call.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum JavaKind { kClass = 0, kInterface = 1, kMethod = 2, kConstructor = 3, kInvocation = 4 };

struct JavaGrammar {
  explicit JavaGrammar(const TSLanguage* g)
      : kinds(g, {"class_declaration", "interface_declaration", "method_declaration",
                  "constructor_declaration", "method_invocation"}),
        name(field_id(g, "name")) {}
  KindSet kinds;
  TSFieldId name;
};

// The tables of the built-in grammar, or of whatever grammar the tree came from (tests).
const JavaGrammar& java_grammar(const TSLanguage* g) {
  return grammar_tables<JavaGrammar, tree_sitter_java>(g);
}

SymbolKind symbol_kind(int kind) {
  switch (kind) {
    case kClass:
      return SymbolKind::Class;
    case kInterface:
      return SymbolKind::Interface;
    default:
      return SymbolKind::Method;
  }
}

}  // namespace

void extract_java(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const JavaGrammar& g = java_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kClass:
      case kInterface:
      case kMethod:
      case kConstructor: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::skip();
        return c.define(n, c.text(*name), symbol_kind(kind));
      }
      case kInvocation:
        if (const std::optional<TSNode> name = child_by_field(n, g.name)) {
          c.add_call(n, c.text(*name));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
