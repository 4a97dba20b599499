// Ruby: modules, classes, methods and singleton methods are symbols (a method is a method whenever
// it sits inside another recorded definition, a function at file level); every `call` with a method
// name inside a definition is an edge to that name alone.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum RubyKind { kModule = 0, kClass, kMethod, kSingletonMethod, kCall };

struct RubyGrammar {
  explicit RubyGrammar(const TSLanguage* g)
      : kinds(g, {"module", "class", "method", "singleton_method", "call"}, /*named_only=*/true),
        name(field_id(g, "name")),
        method(field_id(g, "method")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId method;
};

const RubyGrammar& ruby_grammar(const TSLanguage* g) {
  return grammar_tables<RubyGrammar, tree_sitter_ruby>(g);
}

}  // namespace

void extract_ruby(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const RubyGrammar& g = ruby_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kModule:
      case kClass:
      case kMethod:
      case kSingletonMethod: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::skip();
        const SymbolKind symbol_kind = kind == kModule     ? SymbolKind::Module
                                       : kind == kClass    ? SymbolKind::Class
                                       : c.scope().empty() ? SymbolKind::Function
                                                           : SymbolKind::Method;
        return c.define(n, c.text(*name), symbol_kind);
      }
      case kCall:
        if (const std::optional<TSNode> method = child_by_field(n, g.method)) {
          c.add_call(n, c.text(*method));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
