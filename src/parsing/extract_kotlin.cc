// Kotlin: classes (enum and interface kinds included), objects and functions are symbols; every
// call_expression inside a definition is an edge to the whole text of the called expression (its
// first child).
//
// A class is an enum only through the enum keyword itself (a class_modifier "enum" among its
// modifiers, or a direct "enum" child), never because an annotation's name contains the letters
// (@EnumSource). Names are the first direct identifier child, so an extension function is named
// by its own identifier, not by its receiver type.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum KotlinKind { kClass = 0, kObject, kFunction, kCall };
enum KotlinChildKind { kIdentifier = 0, kModifiers, kClassModifier };

struct KotlinGrammar {
  explicit KotlinGrammar(const TSLanguage* g)
      : kinds(g, {"class_declaration", "object_declaration", "function_declaration", "call_expression"},
              /*named_only=*/true),
        children(g, {"identifier", "modifiers", "class_modifier"}, /*named_only=*/true) {}
  KindSet kinds;
  KindSet children;
};

const KotlinGrammar& kotlin_grammar(const TSLanguage* g) {
  return grammar_tables<KotlinGrammar, tree_sitter_kotlin>(g);
}

std::optional<TSNode> first_identifier(const KotlinGrammar& g, TSNode node) {
  return find_child(node, [&](TSNode child) { return g.children.contains(child, kIdentifier); });
}

bool has_enum_modifier(const KotlinGrammar& g, TSNode modifiers, const WalkContext& c) {
  return find_child(modifiers,
                    [&](TSNode child) {
                      return g.children.contains(child, kClassModifier) && c.text_view(child) == "enum";
                    })
      .has_value();
}

// The kind of a class_declaration by its direct children; the last change wins.
SymbolKind class_kind(const KotlinGrammar& g, TSNode node, const WalkContext& c) {
  SymbolKind kind = SymbolKind::Class;
  for_each_child(node, [&](TSNode child) {
    if (g.children.contains(child, kModifiers) && has_enum_modifier(g, child, c)) {
      kind = SymbolKind::Enum;
    }
    const std::string_view text = c.text_view(child);
    if (text == "enum") kind = SymbolKind::Enum;
    if (text == "interface") kind = SymbolKind::Interface;
    return true;
  });
  return kind;
}

}  // namespace

void extract_kotlin(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                    const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const KotlinGrammar& g = kotlin_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kClass:
      case kObject:
      case kFunction: {
        const std::optional<TSNode> name = first_identifier(g, n);
        if (!name) return Step::skip();
        const SymbolKind symbol_kind = kind == kClass      ? class_kind(g, n, c)
                                       : kind == kObject   ? SymbolKind::Class
                                       : c.scope().empty() ? SymbolKind::Function
                                                           : SymbolKind::Method;
        return c.define(n, c.text(*name), symbol_kind);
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
