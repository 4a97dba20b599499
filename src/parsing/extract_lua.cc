// Lua (and, through the shared walk below, Luau): named function declarations are symbols, and
// every function_call inside one is an edge.
//
// Names and callees come from the `name` field: for a method_index_expression (obj:m) only its
// `method` part, otherwise the whole text (a.b.c, t[k]). A declaration in the colon form is always
// a method; any other is a method when nested in another function and a function at file level.
// Only functions open scopes: tables and modules do not, so M.new at file level has an empty scope.
// Anonymous functions are not symbols; calls inside them belong to the enclosing function.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

// The walk shared with extract_luau.cc. With `type_definitions`, a Luau type definition is also a
// struct symbol (opening no scope, its children not walked).
void extract_lua_family(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                        const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges,
                        bool type_definitions);

namespace {

enum LuaKind { kFunctionDecl = 0, kFunctionCall = 1, kMethodIndex = 2, kTypeDefinition = 3 };

struct LuaGrammar {
  explicit LuaGrammar(const TSLanguage* g)
      : kinds(g, {"function_declaration", "function_call", "method_index_expression", "type_definition"}),
        name(field_id(g, "name")),
        method(field_id(g, "method")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId method;
};

// The tables of the two built-in grammars, or of whatever grammar the tree came from (tests).
const LuaGrammar& lua_grammar(const TSLanguage* g) {
  return grammar_tables<LuaGrammar, tree_sitter_lua, tree_sitter_luau>(g);
}

// The text a name node stands for: the method of obj:m, else the whole text.
std::string name_text(const LuaGrammar& g, const WalkContext& c, TSNode name) {
  if (g.kinds.match(name) == kMethodIndex) {
    if (const std::optional<TSNode> method = child_by_field(name, g.method)) {
      return c.text(*method);
    }
  }
  return c.text(name);
}

}  // namespace

void extract_lua_family(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                        const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges,
                        bool type_definitions) {
  const LuaGrammar& g = lua_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g, type_definitions](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kFunctionDecl: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::skip();
        const bool colon_form = g.kinds.match(*name) == kMethodIndex;
        const SymbolKind kind = colon_form || !c.scope().empty() ? SymbolKind::Method : SymbolKind::Function;
        return c.define(n, name_text(g, c, *name), kind);
      }
      case kFunctionCall:
        if (const std::optional<TSNode> name = child_by_field(n, g.name)) {
          c.add_call(n, name_text(g, c, *name));
        }
        return Step::walk();
      case kTypeDefinition:
        if (!type_definitions) return Step::walk();
        if (const std::optional<TSNode> name = child_by_field(n, g.name)) {
          c.add_symbol(n, c.text_view(*name), SymbolKind::Struct);
        }
        return Step::skip();
      default:
        return Step::walk();
    }
  });
}

void extract_lua(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                 const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  extract_lua_family(file, source, node, scope, parent, symbols, edges,
                     /*type_definitions=*/false);
}

}  // namespace orvane::parsing
