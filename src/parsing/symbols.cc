/*
 * Holds the records the extractors fill and the names they are known by. A Scope is a chain of
 * immutable links running from the innermost name outwards, so nested scopes share their outer
 * part and copying one costs a pointer. LazyFqn keeps a file and a Scope and joins them into text
 * only when asked; fqn_of does that joining for symbols and call references too. The last
 * functions read a node's text from the source and remove records nested too deeply.
 */
#include "parsing/symbols.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/base.h"
#include "parsing/syntax.h"

namespace orvane::parsing {

std::string_view symbol_kind_text(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
      return "function";
    case SymbolKind::Method:
      return "method";
    case SymbolKind::Struct:
      return "struct";
    case SymbolKind::Trait:
      return "trait";
    case SymbolKind::Impl:
      return "impl";
    case SymbolKind::Class:
      return "class";
    case SymbolKind::Module:
      return "module";
    case SymbolKind::Interface:
      return "interface";
    case SymbolKind::Enum:
      return "enum";
    case SymbolKind::Extension:
      return "extension";
  }
  // Reached only by a value that has no case above.
  return "function";
}

// One link of a scope: its innermost name and the scope around it.
struct Scope::Node {
  Node(std::string n, std::shared_ptr<const Node> u, std::size_t s)
      : name(std::move(n)), up(std::move(u)), size(s) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Releases the links above iteratively: a chain 10^5 links long must not be freed by 10^5 nested
  // destructor calls. A link still shared with another scope is left to its other owners.
  ~Node() {
    // Taken out of the member first, so that the member's own destructor has nothing left to
    // release. If the loop stops at a shared link, letting go of `next` merely lowers its count.
    std::shared_ptr<const Node> next = std::move(up);
    while (next != nullptr && next.use_count() == 1) {
      // The sole owner may take the link's own parent out before the link is freed. The nodes are
      // created non-const (make_shared<Node>), so this cast is sound.
      std::shared_ptr<const Node> further = std::move(const_cast<Node&>(*next).up);
      next = std::move(further);
    }
  }

  std::string name;
  // Null for the outermost name.
  std::shared_ptr<const Node> up;
  std::size_t size;  // names in the scope ending here
};

// Names come outermost first, each becoming the new innermost link: {"a", "b"} ends at `b`, whose
// `up` is `a`.
Scope::Scope(std::initializer_list<std::string> names) {
  for (const std::string& n : names) *this = child(n);
}

Scope::Scope(const std::vector<std::string>& names) {
  for (const std::string& n : names) *this = child(n);
}

std::size_t Scope::size() const noexcept { return tail_ == nullptr ? 0 : tail_->size; }

// The scope must not be empty: there is no link to read from then.
const std::string& Scope::back() const { return tail_->name; }

// Index 0 is the outermost name, yet the chain starts at the innermost, so the cost grows with the
// distance from the end. For a::b::c, index 0 takes 3 - 1 - 0 = 2 steps, from `c` to `a`. The
// index must be below size(), or the subtraction wraps around.
const std::string& Scope::operator[](std::size_t index) const {
  const Node* n = tail_.get();
  for (std::size_t steps = size() - 1 - index; steps > 0; --steps) n = n->up.get();
  return n->name;
}

// Copies no names; it shares the chain from the next link on. The outer scope of a single name is
// empty, and so is that of an empty scope.
Scope Scope::outer() const { return tail_ == nullptr ? Scope() : Scope(tail_->up); }

// Leaves this scope as it was. Children made from the same scope all point to the same link, so
// one more level costs one link whatever the depth.
Scope Scope::child(std::string name) const {
  return Scope(std::make_shared<const Node>(std::move(name), tail_, size() + 1));
}

// Appends pointers, outermost name first. The links run the other way, so the slots are filled
// from the back: for a::b::c and an empty `out`, `c` goes to slot 2, `b` to 1 and `a` to 0. The
// pointers are good only while the scope's links live.
void Scope::collect(std::vector<const std::string*>& out) const {
  const std::size_t first = out.size();
  out.resize(first + size());
  std::size_t i = out.size();
  for (const Node* n = tail_.get(); n != nullptr; n = n->up.get()) out[--i] = &n->name;
}

std::vector<std::string> Scope::to_vector() const {
  std::vector<const std::string*> names;
  collect(names);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string* n : names) out.push_back(*n);
  return out;
}

// Each call walks the chain once to put the names in order. The iterator borrows the names, so the
// scope must outlive it.
Scope::const_iterator Scope::begin() const {
  auto names = std::make_shared<std::vector<const std::string*>>();
  collect(*names);
  return const_iterator(std::move(names), 0);
}

bool operator==(const Scope& a, const Scope& b) {
  const Scope::Node* x = a.tail_.get();
  const Scope::Node* y = b.tail_.get();
  // Has to come before the walk: with unequal lengths one side would reach null first and then be
  // dereferenced.
  if (a.size() != b.size()) return false;
  while (x != y) {  // equal lengths: both reach null together, or meet at a shared link
    if (x->name != y->name) return false;
    x = x->up.get();
    y = y->up.get();
  }
  return true;
}

// Compares from the innermost name, with `i` counting down from the end of the list; the equal
// sizes keep it in range.
bool operator==(const Scope& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::size_t i = b.size();
  for (const Scope::Node* n = a.tail_.get(); n != nullptr; n = n->up.get()) {
    if (n->name != b[--i]) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Scope& scope) {
  os << "[";
  bool first = true;
  for (const std::string& n : scope) {
    os << (first ? "" : ", ") << n;
    first = false;
  }
  return os << "]";
}

// A ready-made text sits in file_ with an empty path, and value() then returns it unchanged.
LazyFqn::LazyFqn(std::string text) : file_(std::make_shared<const std::string>(std::move(text))) {}

LazyFqn::LazyFqn(std::optional<std::string> text) {
  // Without a text file_ stays null, which is the mark of "no value".
  if (text) file_ = std::make_shared<const std::string>(std::move(*text));
}

LazyFqn::LazyFqn(std::shared_ptr<const std::string> file, Scope path)
    : file_(std::move(file)), path_(std::move(path)) {}

// Builds the text anew on each call. File "f.py" with path {"A", "m"} gives outer scope {"A"} and
// name "m", hence "f.py::A::m".
std::string LazyFqn::value() const {
  if (file_ == nullptr) throw std::bad_optional_access();
  if (path_.empty()) return *file_;
  return fqn_of(*file_, path_.outer(), path_.back());
}

std::string LazyFqn::value_or(std::string_view fallback) const {
  return has_value() ? value() : std::string(fallback);
}

LazyFqn::operator std::optional<std::string>() const {
  if (!has_value()) return std::nullopt;
  return value();
}

bool operator==(const LazyFqn& a, const LazyFqn& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  // A shortcut for two values that share both file string and links. Differing pointers prove
  // nothing, since a ready-made "f.py::A" must equal one built from "f.py" and {"A"}; the texts
  // decide then.
  if (a.file_ == b.file_ && a.path_.identity() == b.path_.identity()) return true;
  return a.value() == b.value();
}

// has_value() is tested first because value() throws when there is none.
bool operator==(const LazyFqn& a, const char* text) { return a.has_value() && a.value() == text; }

bool operator==(const LazyFqn& a, const std::string& text) { return a.has_value() && a.value() == text; }

bool operator==(const LazyFqn& a, const std::optional<std::string>& text) {
  return text ? a == *text : !a.has_value();
}

std::ostream& operator<<(std::ostream& os, const LazyFqn& fqn) {
  return fqn.has_value() ? os << fqn.value() : os << "(none)";
}

Symbol new_symbol(std::string_view file, std::string_view name, Scope scope, SymbolKind kind,
                  std::uint32_t line_start, std::uint32_t line_end, std::optional<std::string> signature,
                  LazyFqn parent) {
  Symbol s;
  s.file = std::string(file);
  s.scope = std::move(scope);
  s.name = std::string(name);
  s.kind = kind;
  s.line_start = line_start;
  s.line_end = line_end;
  s.signature = std::move(signature);
  s.parent = std::move(parent);
  return s;
}

std::string fqn_of(std::string_view file, const Scope& scope, std::string_view name) {
  std::vector<const std::string*> names;
  scope.collect(names);
  // The exact final length, so the text is allocated once: "f.py::a::b::c::x" is 4 + 1 + 2 for
  // file, name and one separator, plus 3 * (1 + 2) for the scope, 16 in all.
  std::size_t size = file.size() + name.size() + 2;
  for (const std::string* s : names) size += s->size() + 2;
  std::string out;
  out.reserve(size);
  out.append(file);
  for (const std::string* s : names) {
    out.append("::");
    out.append(*s);
  }
  out.append("::");
  out.append(name);
  return out;
}

std::string symbol_fqn(const Symbol& symbol) { return fqn_of(symbol.file, symbol.scope, symbol.name); }

std::string symbol_fqn(const CallRef& ref) { return fqn_of(ref.file, ref.scope, ref.name); }

// Splits the scope a call stands in into the caller's name and the scope around it: {"Store",
// "save"} becomes name "save" in scope {"Store"}, which has the same fqn as that definition's
// symbol. A call outside any definition has no caller, hence nullopt.
std::optional<CallRef> make_call_ref(std::string_view file, const Scope& scope) {
  if (scope.empty()) return std::nullopt;
  CallRef ref;
  ref.file = std::string(file);
  ref.scope = scope.outer();
  ref.name = scope.back();
  return ref;
}

// The view borrows from `source`. Offsets are bytes, clamped to the text, so a node reaching past
// the end is cut short. Empty means an empty range or bytes that are not valid UTF-8; the node's
// text is then refused as a whole.
std::string_view node_text_view(TSNode node, std::string_view source) {
  const std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
  const std::size_t end = std::min<std::size_t>(ts_node_end_byte(node), source.size());
  if (start >= end) return {};
  const std::string_view bytes = source.substr(start, end - start);
  if (!text::is_valid_utf8(bytes)) return {};
  return bytes;
}

std::string node_text(TSNode node, std::string_view source) {
  return std::string(node_text_view(node, source));
}

bool drop_definitions_past_depth(std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  // Counts the names around a definition, not its own. Whatever is nested in a dropped definition
  // has a longer scope still and goes with it, so no remaining record lies inside a removed one.
  // Edges are measured by their caller's scope and so disappear together with the caller.
  const auto too_deep = [](const Scope& scope) { return scope.size() >= MAX_DEFINITION_DEPTH; };
  const std::size_t n_symbols = symbols.size();
  const std::size_t n_edges = edges.size();
  std::erase_if(symbols, [&](const Symbol& s) { return too_deep(s.scope); });
  std::erase_if(edges, [&](const RawEdge& e) { return too_deep(e.from.scope); });
  return symbols.size() != n_symbols || edges.size() != n_edges;
}

}  // namespace orvane::parsing
