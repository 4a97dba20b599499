// C#: namespaces (block form) are modules; classes and records are classes; structs, interfaces
// and enums keep their own kinds; methods and constructors are methods (functions at file level).
// Every `invocation_expression` inside a symbol is an edge to the whole text of its `function`
// field, exactly as written (Console.WriteLine, _repo.Save, Parse<int>, this.Reset).
//
// A file-scoped `namespace X;` covers only its own keyword, name and semicolon, so the declarations
// after it keep the file-level scope. Properties, local functions, operators, destructors,
// delegates, fields, events and lambdas yield no symbol: calls inside them belong to the enclosing
// symbol.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum CsKind {
  kNamespace = 0,
  kClass,
  kRecord,
  kStruct,
  kInterface,
  kEnum,
  kMethod,
  kConstructor,
  kInvocation,
};

struct CsGrammar {
  explicit CsGrammar(const TSLanguage* g)
      : kinds(g, {"namespace_declaration", "class_declaration", "record_declaration", "struct_declaration",
                  "interface_declaration", "enum_declaration", "method_declaration",
                  "constructor_declaration", "invocation_expression"}),
        name(field_id(g, "name")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId function;
};

const CsGrammar& csharp_grammar(const TSLanguage* g) {
  return grammar_tables<CsGrammar, tree_sitter_c_sharp>(g);
}

}  // namespace

void extract_csharp(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                    const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const CsGrammar& g = csharp_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    SymbolKind symbol_kind = SymbolKind::Function;
    switch (kind) {
      case kNamespace:
        symbol_kind = SymbolKind::Module;
        break;
      case kClass:
      case kRecord:
        symbol_kind = SymbolKind::Class;
        break;
      case kStruct:
        symbol_kind = SymbolKind::Struct;
        break;
      case kInterface:
        symbol_kind = SymbolKind::Interface;
        break;
      case kEnum:
        symbol_kind = SymbolKind::Enum;
        break;
      case kMethod:
      case kConstructor:
        symbol_kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        break;
      case kInvocation:
        if (const std::optional<TSNode> fn = child_by_field(n, g.function)) {
          c.add_call(n, c.text(*fn));
        }
        return Step::walk();
      default:
        return Step::walk();
    }
    // A declaration of one of the kinds above.
    const std::optional<TSNode> name = child_by_field(n, g.name);
    if (!name) return Step::skip();
    return c.define(n, c.text(*name), symbol_kind);
  });
}

}  // namespace orvane::parsing
