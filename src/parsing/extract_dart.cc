// Dart: classes, mixins and enums are symbols named by their first identifier child; functions and
// methods are symbols named by the declaration-name search below (a method when inside another
// symbol, a function at top level); an identifier directly followed by its argument list is a
// call of that identifier's text. Extensions open no scope.
//
// The Dart grammar built here writes some constructs under other node kinds than the rules name,
// so every rule also answers to this grammar's kind (kDartKinds). Two of them differ in shape, not
// only in name: a top-level function is a function_signature followed by its function_body as the
// next sibling, and a class member a method_signature followed by its function_body. Such a pair is
// one declaration: its symbol spans both nodes, and the body is walked inside it, as a body inside
// a function_declaration would be. A signature without a body (abstract or external) is none.
//
// An identifier counts as called only when the next sibling is the argument list itself
// ("arguments", "argument_part", or a "selector" that holds one): a selector such as ".b" in a.b
// or a.b(1) is a member access, and the receiver a is not called.
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum class DartRule : std::int8_t {
  kNone = -1,
  kClass,              // class symbol, named by the first identifier child
  kEnum,               // enum symbol, same naming
  kFunction,           // function or method, named by the declaration-name search
  kSignatureFunction,  // a top-level function_signature with its function_body sibling
  kSignatureMethod,    // a method_signature with its function_body sibling
  kIdentifier,         // a call when followed by its argument list
  kSelector,           // a call of its first identifier when it holds identifier and arguments
};

struct KindRule {
  std::string_view kind;
  DartRule rule;
};

// The rules' node kinds, and beside them the kinds under which this Dart grammar writes the same
// construct.
constexpr std::array<KindRule, 11> kDartKinds = {{
    {"class_declaration", DartRule::kClass},
    {"class_definition", DartRule::kClass},  // this grammar's class_declaration
    {"mixin_declaration", DartRule::kClass},
    {"enum_declaration", DartRule::kEnum},
    {"function_declaration", DartRule::kFunction},
    {"method_declaration", DartRule::kFunction},
    {"function_signature", DartRule::kSignatureFunction},  // + function_body: function_declaration
    {"method_signature", DartRule::kSignatureMethod},      // + function_body: method_declaration
    {"identifier", DartRule::kIdentifier},
    {"selector", DartRule::kSelector},
    {"unconditional_assignable_selector", DartRule::kSelector},
}};

enum DartChild {
  kIdentifierChild = 0,
  kArguments,
  kArgumentPart,
  kSelectorChild,
  kMethodSignature,
  kFunctionSignature,
  kFunctionBody,
  kProgram,
};

struct DartGrammar {
  explicit DartGrammar(const TSLanguage* g)
      : children(g,
                 {"identifier", "arguments", "argument_part", "selector", "method_signature",
                  "function_signature", "function_body", "program"},
                 /*named_only=*/true),
        name(field_id(g, "name")) {
    const uint32_t count = ts_language_symbol_count(g);
    rules.assign(count, DartRule::kNone);
    for (uint32_t sym = 0; sym < count; ++sym) {
      const char* kind = ts_language_symbol_name(g, static_cast<TSSymbol>(sym));
      if (kind == nullptr) continue;
      for (const KindRule& entry : kDartKinds) {
        if (entry.kind == kind) rules[sym] = entry.rule;
      }
    }
  }

  DartRule rule(TSNode node) const {
    if (!ts_node_is_named(node)) return DartRule::kNone;
    const TSSymbol sym = ts_node_symbol(node);
    return sym < rules.size() ? rules[sym] : DartRule::kNone;
  }

  std::vector<DartRule> rules;
  KindSet children;
  TSFieldId name;
};

const DartGrammar& dart_grammar(const TSLanguage* g) {
  return grammar_tables<DartGrammar, tree_sitter_dart>(g);
}

std::optional<TSNode> first_child_of(const DartGrammar& g, TSNode node, DartChild kind) {
  return find_child(node, [&](TSNode child) { return g.children.contains(child, kind); });
}

// The name of a function or method declaration (or of a signature standing for one).
std::optional<TSNode> declaration_name(const DartGrammar& g, TSNode node) {
  if (std::optional<TSNode> name = child_by_field(node, g.name)) return name;
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (!g.children.contains(child, kMethodSignature) && !g.children.contains(child, kFunctionSignature)) {
      return true;
    }
    found = child_by_field(child, g.name);
    if (!found) found = first_child_of(g, child, kIdentifierChild);
    return !found;
  });
  if (found) return found;
  return first_child_of(g, node, kIdentifierChild);
}

// A selector that is an argument list (it holds "argument_part" or "arguments").
bool is_argument_selector(const DartGrammar& g, TSNode selector) {
  return find_child(selector,
                    [&](TSNode child) {
                      return g.children.contains(child, kArgumentPart) ||
                             g.children.contains(child, kArguments);
                    })
      .has_value();
}

bool is_argument_list(const DartGrammar& g, TSNode node) {
  return g.children.contains(node, kArguments) || g.children.contains(node, kArgumentPart) ||
         (g.children.contains(node, kSelectorChild) && is_argument_selector(g, node));
}

// Facts about a node's children that need the next sibling, gathered once per parent in one pass
// (a node's next sibling is not cheap to ask for in the tree).
struct SiblingFacts {
  std::unordered_set<const void*> called_identifiers;
  std::unordered_map<const void*, TSNode> signature_bodies;  // signature id -> its body

  void gather(const DartGrammar& g, TSNode parent) {
    const bool top_level = g.children.contains(parent, kProgram);
    std::optional<TSNode> previous;
    for_each_child(parent, [&](TSNode child) {
      if (previous) {
        const DartRule rule = g.rule(*previous);
        if (rule == DartRule::kIdentifier && is_argument_list(g, child)) {
          called_identifiers.insert(previous->id);
        }
        if (g.children.contains(child, kFunctionBody) &&
            (rule == DartRule::kSignatureMethod || (rule == DartRule::kSignatureFunction && top_level))) {
          signature_bodies.emplace(previous->id, child);
        }
      }
      previous = child;
      return true;
    });
  }
};

struct PendingBody {
  const void* body = nullptr;
  Step enter;
};

}  // namespace

void extract_dart(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const DartGrammar& g = dart_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  SiblingFacts facts;
  std::optional<PendingBody> pending;

  auto visit = [&](TSNode n, WalkContext& c) -> Step {
    if (pending && pending->body == n.id) {
      Step step = std::move(pending->enter);
      pending.reset();
      return step;
    }
    switch (g.rule(n)) {
      case DartRule::kClass:
      case DartRule::kEnum: {
        const std::optional<TSNode> name = first_child_of(g, n, kIdentifierChild);
        if (!name) return Step::skip();
        const SymbolKind kind = g.rule(n) == DartRule::kEnum ? SymbolKind::Enum : SymbolKind::Class;
        return c.define(n, c.text(*name), kind);
      }
      case DartRule::kFunction: {
        const std::optional<TSNode> name = declaration_name(g, n);
        if (!name) return Step::walk();
        const SymbolKind kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        return c.define(n, c.text(*name), kind);
      }
      case DartRule::kSignatureFunction:
      case DartRule::kSignatureMethod: {
        const auto body = facts.signature_bodies.find(n.id);
        if (body == facts.signature_bodies.end()) return Step::walk();
        const TSNode body_node = body->second;
        facts.signature_bodies.erase(body);
        const std::optional<TSNode> name = declaration_name(g, n);
        if (!name) return Step::walk();
        std::string text = c.text(*name);
        const SymbolKind kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        Step step = c.define_lines(std::move(text), kind, start_line(n), end_line(body_node));
        pending = PendingBody{body_node.id, step};
        return step;
      }
      case DartRule::kIdentifier:
        if (facts.called_identifiers.erase(n.id) > 0) c.add_call(n, c.text(n));
        return Step::walk();
      case DartRule::kSelector: {
        const std::optional<TSNode> id = first_child_of(g, n, kIdentifierChild);
        if (id && is_argument_selector(g, n)) c.add_call(n, c.text(*id));
        return Step::walk();
      }
      case DartRule::kNone:
        return Step::walk();
    }
    return Step::walk();
  };

  walk_tree(ctx, node, [&](TSNode n, WalkContext& c) -> Step {
    Step step = visit(n, c);
    if (step.descend) facts.gather(g, n);
    return step;
  });
}

}  // namespace orvane::parsing
