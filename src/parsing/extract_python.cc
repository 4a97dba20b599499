// Python: classes and functions are symbols (a function inside a class or another function is a
// method); every `call` inside a definition is an edge to the text of its `function` field.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

// The values are positions in the name list given to kinds below, since match returns such a
// position; reorder both together.
enum PyKind { kClass = 0, kFunction = 1, kCall = 2 };

struct PythonGrammar {
  explicit PythonGrammar(const TSLanguage* g)
      : kinds(g, {"class_definition", "function_definition", "call"}),
        name(field_id(g, "name")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId function;
};

// Takes the grammar from the tree being walked, because node and field ids are only meaningful
// within one grammar.
const PythonGrammar& python_grammar(const TSLanguage* g) {
  return grammar_tables<PythonGrammar, tree_sitter_python>(g);
}

}  // namespace

void extract_python(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                    const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const PythonGrammar& g = python_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kClass:
      case kFunction: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        // Skipping drops the whole subtree, so calls inside a nameless definition are not recorded
        // either.
        if (!name) return Step::skip();
        const bool is_class = g.kinds.match(n) == kClass;
        // The scope is read before define handles this node, so it holds only the enclosing names.
        const SymbolKind kind = is_class            ? SymbolKind::Class
                                : c.scope().empty() ? SymbolKind::Function
                                                    : SymbolKind::Method;
        return c.define(n, c.text(*name), kind);
      }
      case kCall:
        if (const std::optional<TSNode> fn = child_by_field(n, g.function)) {
          // Recording before walking on puts a(b()) in the order a, b.
          c.add_call(n, c.text(*fn));
        }
        return Step::walk();
      // Decorators and lambdas pass through here without opening a scope, so their calls go to the
      // surrounding definition.
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
