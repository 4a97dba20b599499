// Shared machinery of the language extractors: the one pre-order walk over a syntax tree that
// carries the scope (names of the enclosing recorded definitions, outermost first) and the parent
// (fqn of the innermost one) down, plus helpers to record symbols and calls.
//
// The walk uses a TSTreeCursor and an explicit stack, never recursion, so a file nested 10^5 levels
// deep costs memory proportional to its depth and cannot overflow the thread's stack. Child access
// by index (ts_node_child) is linear per call in tree-sitter: use the cursor helpers below instead.
//
// Thread safety: a WalkContext belongs to one extractor call. KindSet and FieldId are immutable
// after construction and may be shared between threads (build them once, in a function-local
// static).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/symbols.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {

// Maps node kinds of one grammar to small indices, by exact kind text, in O(1) per node. Index i
// is the position of the name in the constructor's list; -1 means none of them. With `named_only`
// an anonymous node (a keyword token whose text equals a kind name) never matches.
class KindSet {
 public:
  KindSet(const TSLanguage* grammar, std::initializer_list<std::string_view> names, bool named_only = false);

  int match(TSNode node) const {
    const TSSymbol sym = ts_node_symbol(node);
    if (sym >= table_.size()) return -1;
    const int index = table_[sym];
    if (index >= 0 && named_only_ && !ts_node_is_named(node)) return -1;
    return index;
  }
  bool contains(TSNode node, int index) const { return match(node) == index; }

 private:
  std::vector<std::int8_t> table_;
  bool named_only_;
};

// A field id of one grammar by name (0 when the grammar has no such field; lookups then find
// nothing).
inline TSFieldId field_id(const TSLanguage* grammar, std::string_view name) {
  return ts_language_field_id_for_name(grammar, name.data(), static_cast<uint32_t>(name.size()));
}

inline std::optional<TSNode> child_by_field(TSNode node, TSFieldId field) {
  if (field == 0) return std::nullopt;
  TSNode child = ts_node_child_by_field_id(node, field);
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// 1-based line of a node's first and last byte (tree-sitter rows plus one).
inline std::uint32_t start_line(TSNode node) { return ts_node_start_point(node).row + 1; }
inline std::uint32_t end_line(TSNode node) { return ts_node_end_point(node).row + 1; }

// Calls fn(child) for every direct child of `node` (named and anonymous), in order, through a
// cursor. fn returns true to go on, false to stop.
template <class Fn>
void for_each_child(TSNode node, Fn&& fn) {
  Cursor c(node);
  if (!c.first_child()) return;
  do {
    if (!fn(c.node())) return;
  } while (c.next_sibling());
}

// The first direct child for which pred(child) is true.
template <class Pred>
std::optional<TSNode> find_child(TSNode node, Pred&& pred) {
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (pred(child)) {
      found = child;
      return false;
    }
    return true;
  });
  return found;
}

// What the walk does after visiting one node.
struct Step {
  bool descend = true;         // walk the node's children
  std::optional<Scope> enter;  // children see this scope (the current one plus a name) ...
  LazyFqn enter_parent;        // ... and this fqn as their parent

  static Step walk() { return {}; }
  static Step skip() { return Step{false, std::nullopt, {}}; }
  static Step enter_with(Scope inner, LazyFqn parent) {
    return Step{true, std::move(inner), std::move(parent)};
  }
};

// The state of one extractor call: the file, its text, the two output lists, and the scope and
// parent at the node being visited. Scopes are shared links (symbols.h): entering a definition
// adds one link, and every symbol and edge inside it shares that link.
class WalkContext {
 public:
  WalkContext(std::string_view file, std::string_view source, const Scope& scope, const LazyFqn& parent,
              std::vector<Symbol>& symbols, std::vector<RawEdge>& edges)
      : file_(file),
        file_ref_(std::make_shared<const std::string>(file)),
        source_(source),
        symbols_(symbols),
        edges_(edges) {
    frames_.push_back({scope, parent});
  }

  std::string_view file() const { return file_; }
  std::string_view source() const { return source_; }
  const Scope& scope() const { return frames_.back().scope; }
  const LazyFqn& parent() const { return frames_.back().parent; }
  std::vector<Symbol>& symbols() { return symbols_; }
  std::vector<RawEdge>& edges() { return edges_; }

  // The fqn of a definition whose scope plus name is `path` (not empty).
  LazyFqn fqn_of_path(Scope path) const { return LazyFqn(file_ref_, std::move(path)); }

  // The node's text, or empty when it is not valid UTF-8.
  std::string text(TSNode node) const { return node_text(node, source_); }
  std::string_view text_view(TSNode node) const { return node_text_view(node, source_); }

  // Appends the symbol of a definition at `node` (current scope and parent, the node's lines).
  void add_symbol(TSNode node, std::string_view name, SymbolKind kind) {
    add_symbol_lines(name, kind, start_line(node), end_line(node));
  }
  void add_symbol_lines(std::string_view name, SymbolKind kind, std::uint32_t first, std::uint32_t last) {
    symbols_.push_back(new_symbol(file_, name, scope(), kind, first, last, std::nullopt, parent()));
  }

  // add_symbol, then a Step that walks the children inside the new definition.
  Step define(TSNode node, std::string name, SymbolKind kind) {
    return define_lines(std::move(name), kind, start_line(node), end_line(node));
  }
  Step define_lines(std::string name, SymbolKind kind, std::uint32_t first, std::uint32_t last) {
    add_symbol_lines(name, kind, first, last);
    Scope inner = scope().child(std::move(name));
    LazyFqn fqn = fqn_of_path(inner);
    return Step::enter_with(std::move(inner), std::move(fqn));
  }

  // Appends a call edge from the current scope at `call_node`'s line; nothing at file level.
  void add_call(TSNode call_node, std::string to_name) {
    if (scope().empty()) return;
    RawEdge edge;
    edge.from = *make_call_ref(file_, scope());
    edge.to_name = std::move(to_name);
    edge.line = start_line(call_node);
    edge.kind = EdgeKind::Call;
    edges_.push_back(std::move(edge));
  }

  // Used by walk_tree only.
  void push(Scope inner, LazyFqn parent) { frames_.push_back({std::move(inner), std::move(parent)}); }
  void pop() { frames_.pop_back(); }

 private:
  struct Frame {
    Scope scope;
    LazyFqn parent;
  };

  std::string_view file_;
  std::shared_ptr<const std::string> file_ref_;  // shared by the parents of this call's symbols
  std::string_view source_;
  std::vector<Frame> frames_;
  std::vector<Symbol>& symbols_;
  std::vector<RawEdge>& edges_;
};

// Pre-order walk of `root` and everything below it, named and anonymous nodes alike, in source
// order. `visit(TSNode, WalkContext&)` returns a Step for each node.
template <class Visit>
void walk_tree(WalkContext& ctx, TSNode root, Visit&& visit) {
  Cursor cursor(root);
  std::vector<bool> entered;  // per depth: did that node push a scope level
  auto enter = [&](TSNode node) -> bool {
    Step step = visit(node, ctx);
    const bool pushed = step.enter.has_value();
    if (pushed) ctx.push(std::move(*step.enter), std::move(step.enter_parent));
    entered.push_back(pushed);
    return step.descend;
  };
  auto leave = [&]() {
    if (entered.back()) ctx.pop();
    entered.pop_back();
  };

  bool descend = enter(root);
  for (;;) {
    if (descend && cursor.first_child()) {
      descend = enter(cursor.node());
      continue;
    }
    for (;;) {
      leave();
      if (entered.empty()) return;
      if (cursor.next_sibling()) {
        descend = enter(cursor.node());
        break;
      }
      if (!cursor.parent()) {
        while (!entered.empty()) leave();
        return;
      }
    }
  }
}

}  // namespace orvane::parsing
