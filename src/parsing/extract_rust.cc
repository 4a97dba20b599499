// Rust: modules, impl blocks, traits, structs and functions are symbols; every call_expression
// inside a definition is an edge to the whole text of its `function` field (x.parse, Vec::new).
//
// A function is a method when some enclosing name begins with "impl" (impl blocks are named
// impl_<type>). Structs are recorded without visiting their fields. Calls written inside macro
// invocations sit in token trees, not expressions, so they make no edge.
#include <unordered_map>
#include <utility>

#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum RustKind { kMod = 0, kImpl = 1, kTrait = 2, kStruct = 3, kFunction = 4, kCall = 5 };

struct RustGrammar {
  explicit RustGrammar(const TSLanguage* g)
      : kinds(g, {"mod_item", "impl_item", "trait_item", "struct_item", "function_item", "call_expression"}),
        name(field_id(g, "name")),
        type(field_id(g, "type")),
        function(field_id(g, "function")) {}
  KindSet kinds;
  TSFieldId name;
  TSFieldId type;
  TSFieldId function;
};

// The tables of the built-in grammar, or of whatever grammar the tree came from (tests).
const RustGrammar& rust_grammar(const TSLanguage* g) {
  return grammar_tables<RustGrammar, tree_sitter_rust>(g);
}

// Whether any name of a scope starts with "impl", remembered per shared scope link, so that a
// file nested n levels deep costs O(n) checks in all, not O(n^2). The map keeps each scope it has
// seen alive, so that a link's address is never reused for another list while it is in the map.
class InsideImpl {
 public:
  bool operator()(const Scope& scope) {
    std::vector<Scope> unknown;
    bool inside = false;
    for (Scope s = scope; !s.empty(); s = s.outer()) {
      const auto it = known_.find(s.identity());
      if (it != known_.end()) {
        inside = it->second.second;
        break;
      }
      unknown.push_back(s);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      inside = inside || it->back().starts_with("impl");
      known_.emplace(it->identity(), std::make_pair(*it, inside));
    }
    return inside;
  }

 private:
  std::unordered_map<const void*, std::pair<Scope, bool>> known_;
};

}  // namespace

void extract_rust(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const RustGrammar& g = rust_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  InsideImpl inside_impl;
  walk_tree(ctx, node, [&g, &inside_impl](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kMod:
      case kTrait:
      case kStruct:
      case kFunction: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::skip();
        if (kind == kStruct) {
          c.add_symbol(n, c.text_view(*name), SymbolKind::Struct);
          return Step::skip();
        }
        const SymbolKind symbol_kind = kind == kMod             ? SymbolKind::Module
                                       : kind == kTrait         ? SymbolKind::Trait
                                       : inside_impl(c.scope()) ? SymbolKind::Method
                                                                : SymbolKind::Function;
        return c.define(n, c.text(*name), symbol_kind);
      }
      case kImpl: {
        const std::optional<TSNode> type = child_by_field(n, g.type);
        std::string name = "impl_";
        name += type ? c.text_view(*type) : std::string_view("impl");
        return c.define(n, std::move(name), SymbolKind::Impl);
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
