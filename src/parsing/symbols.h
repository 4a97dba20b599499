// The records in which parsing reports what a file defines (`Symbol`) and what it calls
// (`RawEdge`), and the helpers every language extractor uses to build them.
//
// Scopes are shared, not copied: a `Scope` is an immutable list of names whose prefixes are shared
// by every record of a file (each definition adds one link to the list of its enclosing
// definition), and a symbol's `parent` is a `LazyFqn`, which spells the fully qualified name out
// only when asked. So a file nested n levels deep yields records of a size linear in the file, not
// n^2 copies of the enclosing names.
//
// Thread safety: plain values and pure functions. The shared parts of a `Scope` are immutable, so
// copies may be read and destroyed on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::parsing {

enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Trait = 3,
  Impl = 4,
  Class = 5,
  Module = 6,
  Interface = 7,
  Enum = 8,
  Extension = 9,
};

// "function", "method", ... : the text stored in a symbol row and matched by the kind filter.
std::string_view symbol_kind_text(SymbolKind kind);

// The names of enclosing definitions, outermost first: an immutable list that shares its prefix
// with the scope it was extended from. Copying is O(1); size, empty, back and outer are O(1);
// indexing is O(size); iteration and to_vector are O(size) in all.
class Scope {
  struct Node;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    reference operator*() const { return *(*names_)[index_]; }
    pointer operator->() const { return (*names_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class Scope;
    const_iterator(std::shared_ptr<const std::vector<const std::string*>> names, std::size_t index)
        : names_(std::move(names)), index_(index) {}
    std::shared_ptr<const std::vector<const std::string*>> names_;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = std::size_t;

  Scope() noexcept = default;
  Scope(std::initializer_list<std::string> names);
  Scope(const std::vector<std::string>& names);  // NOLINT(google-explicit-constructor): a list of names

  std::size_t size() const noexcept;
  bool empty() const noexcept { return tail_ == nullptr; }
  // The innermost name; the scope must not be empty.
  const std::string& back() const;
  // The name at `index`, outermost first (index < size()).
  const std::string& operator[](std::size_t index) const;
  // Every name but the innermost (empty for an empty scope); shares this scope's links.
  Scope outer() const;
  // This scope extended by `name`; shares this scope's links.
  Scope child(std::string name) const;

  std::vector<std::string> to_vector() const;
  operator std::vector<std::string>() const { return to_vector(); }  // NOLINT(google-explicit-constructor)

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(nullptr, size()); }

  // Identifies the shared list: equal for copies of one scope, different for distinct lists that
  // are alive at the same time (even when their names are equal).
  const void* identity() const noexcept { return tail_.get(); }

  friend bool operator==(const Scope& a, const Scope& b);
  friend bool operator==(const Scope& a, const std::vector<std::string>& b);

 private:
  explicit Scope(std::shared_ptr<const Node> tail) noexcept : tail_(std::move(tail)) {}
  // Appends the names' addresses, outermost first.
  void collect(std::vector<const std::string*>& out) const;
  friend std::string fqn_of(std::string_view file, const Scope& scope, std::string_view name);

  std::shared_ptr<const Node> tail_;
};

std::ostream& operator<<(std::ostream& os, const Scope& scope);

// An optional fully qualified name, kept as a file and a shared scope path (the definition's scope
// plus its name) and spelled out when read. It reads like std::optional<std::string>: has_value,
// value, value_or, *, and an implicit conversion to std::optional<std::string>; each read spells
// the text out anew (O(length)).
class LazyFqn {
 public:
  LazyFqn() = default;
  LazyFqn(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  // An fqn already spelled out.
  LazyFqn(std::string text);                 // NOLINT(google-explicit-constructor)
  LazyFqn(const char* text) : LazyFqn(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  LazyFqn(std::optional<std::string> text);  // NOLINT(google-explicit-constructor)
  // file::path[0]::...::path[n-1]; `path` must not be empty and `file` not null.
  LazyFqn(std::shared_ptr<const std::string> file, Scope path);

  bool has_value() const noexcept { return file_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; throws std::bad_optional_access when there is none.
  std::string value() const;
  std::string operator*() const { return value(); }
  std::string value_or(std::string_view fallback) const;
  operator std::optional<std::string>() const;  // NOLINT(google-explicit-constructor)

  friend bool operator==(const LazyFqn& a, const LazyFqn& b);
  friend bool operator==(const LazyFqn& a, std::nullopt_t) { return !a.has_value(); }
  // Exact overloads, so that no comparison goes through a conversion (std::optional's own
  // templates would otherwise win against LazyFqn == std::optional<std::string>).
  friend bool operator==(const LazyFqn& a, const char* text);
  friend bool operator==(const LazyFqn& a, const std::string& text);
  friend bool operator==(const LazyFqn& a, const std::optional<std::string>& text);

 private:
  std::shared_ptr<const std::string> file_;  // null: no value
  Scope path_;                               // empty: file_ holds the whole text
};

std::ostream& operator<<(std::ostream& os, const LazyFqn& fqn);

struct Symbol {
  std::string file;
  Scope scope;  // enclosing definitions, outermost first, without `name`
  std::string name;
  SymbolKind kind = SymbolKind::Function;
  std::uint32_t line_start = 0;          // 1-based, inclusive
  std::uint32_t line_end = 0;            // 1-based, inclusive
  std::optional<std::string> signature;  // never set by an extractor
  LazyFqn parent;                        // fqn of the innermost enclosing recorded definition

  bool operator==(const Symbol&) const = default;
};

// The definition a call is made from: equal in file, scope and name to that definition's Symbol.
struct CallRef {
  std::string file;
  Scope scope;
  std::string name;

  bool operator==(const CallRef&) const = default;
};

enum class EdgeKind : std::uint8_t { Call = 0, Uses = 1 };

struct RawEdge {
  CallRef from;
  std::string to_name;  // the callee as written at the call site
  std::optional<std::string> import_path;
  std::uint32_t line = 0;  // 1-based
  EdgeKind kind = EdgeKind::Call;

  bool operator==(const RawEdge&) const = default;
};

Symbol new_symbol(std::string_view file, std::string_view name, Scope scope, SymbolKind kind,
                  std::uint32_t line_start, std::uint32_t line_end, std::optional<std::string> signature,
                  LazyFqn parent);

// file, every scope element, then name, joined with "::" (nothing escaped).
std::string symbol_fqn(const Symbol& symbol);
std::string symbol_fqn(const CallRef& ref);
std::string fqn_of(std::string_view file, const Scope& scope, std::string_view name);

// Absent for an empty scope; otherwise the last element is the name, the rest the scope.
std::optional<CallRef> make_call_ref(std::string_view file, const Scope& scope);

// The deepest nesting of definitions that is recorded: a definition inside this many recorded
// definitions or more is not. Every record is written out with its fully qualified name, so a file
// of n nested levels would otherwise cost n^2 in the store; real code never comes near this depth.
inline constexpr std::size_t MAX_DEFINITION_DEPTH = 100;

// Removes the symbols whose scope holds MAX_DEFINITION_DEPTH names or more, and the edges made from
// inside them; true when it removed any. The order of what stays is kept. Linear in the records.
bool drop_definitions_past_depth(std::vector<Symbol>& symbols, std::vector<RawEdge>& edges);

}  // namespace orvane::parsing
