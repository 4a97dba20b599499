// Swift: classes, structs, enums, actors, extensions, protocols, functions and initialisers are
// symbols; every call_expression inside a definition is an edge to the whole text of the called
// expression (its first child).
//
// The grammar files every type declaration as a class_declaration; its kind comes from the keyword
// among its direct children (the last of "struct", "enum", "extension" wins; anything else is a
// class). Names are the first direct type_identifier (types) or simple_identifier (functions). An
// extension names a type node rather than a bare type_identifier, so it takes that node's text
// ("extension Foo.Bar" is named Foo.Bar). A function named by an operator token takes that token;
// an initialiser is named "init".
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum SwiftKind { kClass = 0, kProtocol, kFunction, kInit, kCall };
enum SwiftChildKind { kTypeIdentifier = 0, kSimpleIdentifier, kUserType };

struct SwiftGrammar {
  explicit SwiftGrammar(const TSLanguage* g)
      : kinds(g,
              {"class_declaration", "protocol_declaration", "function_declaration", "init_declaration",
               "call_expression"},
              /*named_only=*/true),
        children(g, {"type_identifier", "simple_identifier", "user_type"}, /*named_only=*/true),
        name(field_id(g, "name")) {}
  KindSet kinds;
  KindSet children;
  TSFieldId name;
};

const SwiftGrammar& swift_grammar(const TSLanguage* g) {
  return grammar_tables<SwiftGrammar, tree_sitter_swift>(g);
}

// Name and kind of a class_declaration, from one pass over its direct children.
struct TypeHead {
  std::optional<TSNode> name;
  std::optional<TSNode> extended_type;  // first direct user_type: what an extension extends
  SymbolKind kind = SymbolKind::Class;
};

TypeHead type_head(const SwiftGrammar& g, TSNode node, const WalkContext& c) {
  TypeHead head;
  for_each_child(node, [&](TSNode child) {
    const int kind = g.children.match(child);
    if (kind == kTypeIdentifier && !head.name) head.name = child;
    if (kind == kUserType && !head.extended_type) head.extended_type = child;
    const std::string_view text = c.text_view(child);
    if (text == "struct") head.kind = SymbolKind::Struct;
    if (text == "enum") head.kind = SymbolKind::Enum;
    if (text == "extension") head.kind = SymbolKind::Extension;
    return true;
  });
  return head;
}

// A function's name: its first direct simple_identifier; an operator function has none and is
// named by its name field (the operator token); failing both, "init".
std::string function_name(const SwiftGrammar& g, TSNode node, const WalkContext& c) {
  if (const std::optional<TSNode> id =
          find_child(node, [&](TSNode child) { return g.children.contains(child, kSimpleIdentifier); })) {
    return c.text(*id);
  }
  if (const std::optional<TSNode> op = child_by_field(node, g.name)) return c.text(*op);
  return "init";
}

}  // namespace

void extract_swift(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                   const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const SwiftGrammar& g = swift_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kClass: {
        const TypeHead head = type_head(g, n, c);
        std::optional<TSNode> name = head.name;
        if (!name && head.kind == SymbolKind::Extension) name = head.extended_type;
        if (!name) return Step::skip();
        return c.define(n, c.text(*name), head.kind);
      }
      case kProtocol: {
        const std::optional<TSNode> name =
            find_child(n, [&](TSNode child) { return g.children.contains(child, kTypeIdentifier); });
        if (!name) return Step::skip();
        return c.define(n, c.text(*name), SymbolKind::Interface);
      }
      case kFunction:
      case kInit: {
        const SymbolKind kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        std::string name = g.kinds.match(n) == kInit ? std::string("init") : function_name(g, n, c);
        return c.define(n, std::move(name), kind);
      }
      case kCall:
        if (const std::optional<TSNode> callee = find_child(n, [](TSNode) { return true; })) {
          c.add_call(n, c.text(*callee));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
