// PHP: namespaces, classes, interfaces, traits, enums, functions and methods are symbols (a function
// or method is a method whenever it sits inside another recorded definition); member, static and
// function calls inside a definition are edges.
//
// A namespace block without a name (`namespace { ... }`, the global namespace) records nothing and
// leaves its contents in the scope around it, so the declarations inside it are still found.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum PhpKind {
  kNamespace = 0,
  kClass,
  kInterface,
  kTrait,
  kEnum,
  kFunction,
  kMethod,
  kMemberCall,
  kScopedCall,
  kFunctionCall,
};

struct PhpGrammar {
  explicit PhpGrammar(const TSLanguage* g)
      : kinds(g,
              {"namespace_definition", "class_declaration", "interface_declaration", "trait_declaration",
               "enum_declaration", "function_definition", "method_declaration", "member_call_expression",
               "scoped_call_expression", "function_call_expression"},
              /*named_only=*/true),
        name(field_id(g, "name")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId function;
};

const PhpGrammar& php_grammar(const TSLanguage* g) { return grammar_tables<PhpGrammar, tree_sitter_php>(g); }

SymbolKind declaration_kind(int kind, const WalkContext& c) {
  switch (kind) {
    case kNamespace:
      return SymbolKind::Module;
    case kClass:
      return SymbolKind::Class;
    case kInterface:
      return SymbolKind::Interface;
    case kTrait:
      return SymbolKind::Trait;
    case kEnum:
      return SymbolKind::Enum;
    default:
      return c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
  }
}

}  // namespace

void extract_php(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                 const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const PhpGrammar& g = php_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kNamespace:
      case kClass:
      case kInterface:
      case kTrait:
      case kEnum:
      case kFunction:
      case kMethod: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return kind == kNamespace ? Step::walk() : Step::skip();
        return c.define(n, c.text(*name), declaration_kind(kind, c));
      }
      case kMemberCall:
      case kScopedCall:
        if (const std::optional<TSNode> callee = child_by_field(n, g.name)) {
          c.add_call(n, c.text(*callee));
        }
        return Step::walk();
      case kFunctionCall:
        if (const std::optional<TSNode> callee = child_by_field(n, g.function)) {
          c.add_call(n, c.text(*callee));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
