// Liquid templates. No Liquid grammar is built into the program (grammar_for gives none), so
// parse_file cuts Liquid files into line chunks and never calls this extractor; it is wired so that
// a grammar can be added without touching the dispatch.
//
// The walk has two rules, keyed on node kinds of the tree's own grammar: a tag_if, tag_for,
// tag_assign or tag_capture node is a function symbol named by its first direct `identifier` child
// (its children walked inside it; without such a child they are walked in the current scope), and a
// `filter` node is a call to the text of its `name` field. A grammar without these kinds yields no
// symbols and no edges.
#include "parsing/extractors.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum LiquidKind {
  kTagIf = 0,
  kTagFor = 1,
  kTagAssign = 2,
  kTagCapture = 3,
  kIdentifier = 4,
  kFilter = 5,
};

struct LiquidGrammar {
  explicit LiquidGrammar(const TSLanguage* g)
      : kinds(g, {"tag_if", "tag_for", "tag_assign", "tag_capture", "identifier", "filter"}),
        name(field_id(g, "name")) {}
  KindSet kinds;
  TSFieldId name;
};

// Built once per thread for the grammar of the tree being walked.
const LiquidGrammar& liquid_grammar(const TSLanguage* g) {
  thread_local const TSLanguage* language = nullptr;
  thread_local std::optional<LiquidGrammar> grammar;
  if (language != g) {
    grammar.emplace(g);
    language = g;
  }
  return *grammar;
}

}  // namespace

void extract_liquid(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                    const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const LiquidGrammar& g = liquid_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kTagIf:
      case kTagFor:
      case kTagAssign:
      case kTagCapture: {
        const std::optional<TSNode> id =
            find_child(n, [&g](TSNode child) { return g.kinds.match(child) == kIdentifier; });
        if (!id) return Step::walk();
        return c.define(n, c.text(*id), SymbolKind::Function);
      }
      case kFilter:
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
