// Pascal: named type declarations (declType: interfaces by a declIntf, every other type a class)
// and procedures or functions with a body (defProc, named by its header) are symbols; every
// exprCall inside one is an edge to the whole text of its entity (Obj.Method for Obj.Method(1)).
// Units, programs and libraries open no scope; forward declarations and the method declarations
// inside a class type record nothing.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum PascalKind { kDeclType = 0, kDefProc, kExprCall };
enum PascalTypeKind { kDeclIntf = 0, kDeclClass };

struct PascalGrammar {
  explicit PascalGrammar(const TSLanguage* g)
      : kinds(g, {"declType", "defProc", "exprCall"}, /*named_only=*/true),
        type_kinds(g, {"declIntf", "declClass"}, /*named_only=*/true),
        name(field_id(g, "name")),
        header(field_id(g, "header")),
        entity(field_id(g, "entity")) {}
  KindSet kinds;
  KindSet type_kinds;
  TSFieldId name;
  TSFieldId header;
  TSFieldId entity;
};

const PascalGrammar& pascal_grammar(const TSLanguage* g) {
  return grammar_tables<PascalGrammar, tree_sitter_pascal>(g);
}

// Interface when the first declIntf-or-declClass child is a declIntf; class otherwise.
SymbolKind type_kind(const PascalGrammar& g, TSNode decl_type) {
  const std::optional<TSNode> first =
      find_child(decl_type, [&](TSNode child) { return g.type_kinds.match(child) >= 0; });
  return first && g.type_kinds.contains(*first, kDeclIntf) ? SymbolKind::Interface : SymbolKind::Class;
}

}  // namespace

void extract_pascal(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                    const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const PascalGrammar& g = pascal_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kDeclType: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::skip();
        return c.define(n, c.text(*name), type_kind(g, n));
      }
      case kDefProc: {
        const std::optional<TSNode> header = child_by_field(n, g.header);
        const std::optional<TSNode> name = header ? child_by_field(*header, g.name) : std::nullopt;
        if (!name) return Step::skip();
        const SymbolKind kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        return c.define(n, c.text(*name), kind);
      }
      case kExprCall:
        if (const std::optional<TSNode> entity = child_by_field(n, g.entity)) {
          c.add_call(n, c.text(*entity));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
