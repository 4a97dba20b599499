// C and C++: classes, structs (also forward declarations and elaborated uses), namespaces and
// function definitions are symbols; every `call_expression` inside one is an edge to the callee's
// bare last name (member calls: the member as written after `.` or `->`). While walking, the file's
// `#include`s are collected, and a call whose qualifier or plain name matches the stem of an
// include seen earlier in the file carries that include as its `import_path`.
//
// Both languages share this extractor; the C++-only node kinds simply never occur in a C tree.
// Every helper that follows a chain of nested nodes (declarators, qualified names) loops instead of
// recursing, so the input cannot choose the stack depth.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/base.h"
#include "parsing/chunker.h"
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

constexpr std::string_view kLogTarget = "orvaned::parsing";
constexpr std::string_view kAnonymous = "<anonymous>";

enum CKind {
  // Nodes the walk acts on.
  kPreprocInclude = 0,
  kClassSpecifier,
  kStructSpecifier,
  kNamespaceDefinition,
  kFunctionDefinition,
  kCallExpression,
  // Nodes the name helpers look at.
  kIdentifier,
  kDestructorName,
  kFieldIdentifier,
  kQualifiedIdentifier,
  kFunctionDeclarator,
  kPointerDeclarator,
  kReferenceDeclarator,
  kAbstractReferenceDeclarator,
  kTypeIdentifier,
  kNamespaceIdentifier,
  kFieldExpression,
  kTemplateFunction,
  kInitDeclarator,
};

struct CGrammar {
  explicit CGrammar(const TSLanguage* g)
      : kinds(g, {"preproc_include", "class_specifier", "struct_specifier", "namespace_definition",
                  "function_definition", "call_expression", "identifier", "destructor_name",
                  "field_identifier", "qualified_identifier", "function_declarator", "pointer_declarator",
                  "reference_declarator", "abstract_reference_declarator", "type_identifier",
                  "namespace_identifier", "field_expression", "template_function", "init_declarator"}),
        path(field_id(g, "path")),
        name(field_id(g, "name")),
        declarator(field_id(g, "declarator")),
        function(field_id(g, "function")),
        field(field_id(g, "field")),
        scope(field_id(g, "scope")),
        body(field_id(g, "body")),
        type(field_id(g, "type")),
        cpp(ts_language_symbol_for_name(g, "namespace_definition", 20, true) != 0) {}
  KindSet kinds;
  TSFieldId path;
  TSFieldId name;
  TSFieldId declarator;
  TSFieldId function;
  TSFieldId field;
  TSFieldId scope;
  TSFieldId body;
  TSFieldId type;
  bool cpp;  // the C++ grammar (its keywords are identifiers in C)
};

const CGrammar& c_grammar(const TSLanguage* g) {
  return grammar_tables<CGrammar, tree_sitter_c, tree_sitter_cpp>(g);
}

// The name of a definition's declarator; `qualified` when it came from a qualified_identifier.
struct DeclaratorName {
  std::string text;
  bool qualified = false;
};

// The first name found depth-first: through function declarators to their `declarator`, through
// pointer and reference declarators to their named children in order. An explicit stack, since
// `int **...*f()` nests one pointer declarator per star.
std::optional<DeclaratorName> c_declarator_name(const CGrammar& g, TSNode node, std::string_view source) {
  std::vector<TSNode> pending{node};
  while (!pending.empty()) {
    const TSNode n = pending.back();
    pending.pop_back();
    switch (g.kinds.match(n)) {
      case kIdentifier:
      case kDestructorName:
      case kFieldIdentifier:
        return DeclaratorName{node_text(n, source), false};
      case kQualifiedIdentifier:
        if (const std::optional<TSNode> name = child_by_field(n, g.name)) {
          return DeclaratorName{node_text(*name, source), true};
        }
        break;
      case kFunctionDeclarator:
        if (const std::optional<TSNode> inner = child_by_field(n, g.declarator)) {
          pending.push_back(*inner);
        }
        break;
      case kPointerDeclarator:
      case kReferenceDeclarator:
      case kAbstractReferenceDeclarator: {
        // Pushed in reverse so the first named child is tried first.
        std::vector<TSNode> children;
        for_each_child(n, [&](TSNode child) {
          if (ts_node_is_named(child)) children.push_back(child);
          return true;
        });
        pending.insert(pending.end(), children.rbegin(), children.rend());
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

// Keywords, which are never a symbol's name (error recovery can make one look like a declarator).
bool is_keyword(const CGrammar& g, std::string_view name) {
  static const std::unordered_set<std::string_view> kC = {
      "auto",         "break",   "case",     "char",     "const",    "continue",  "default",
      "do",           "double",  "else",     "enum",     "extern",   "float",     "for",
      "goto",         "if",      "inline",   "int",      "long",     "register",  "restrict",
      "return",       "short",   "signed",   "sizeof",   "static",   "struct",    "switch",
      "typedef",      "union",   "unsigned", "void",     "volatile", "while",     "_Alignas",
      "_Alignof",     "_Atomic", "_Bool",    "_Complex", "_Generic", "_Noreturn", "_Static_assert",
      "_Thread_local"};
  static const std::unordered_set<std::string_view> kCpp = {"alignas",
                                                            "alignof",
                                                            "and",
                                                            "and_eq",
                                                            "asm",
                                                            "bitand",
                                                            "bitor",
                                                            "bool",
                                                            "catch",
                                                            "char8_t",
                                                            "char16_t",
                                                            "char32_t",
                                                            "class",
                                                            "compl",
                                                            "concept",
                                                            "consteval",
                                                            "constexpr",
                                                            "constinit",
                                                            "const_cast",
                                                            "co_await",
                                                            "co_return",
                                                            "co_yield",
                                                            "decltype",
                                                            "delete",
                                                            "dynamic_cast",
                                                            "explicit",
                                                            "export",
                                                            "false",
                                                            "friend",
                                                            "mutable",
                                                            "namespace",
                                                            "new",
                                                            "noexcept",
                                                            "not",
                                                            "not_eq",
                                                            "nullptr",
                                                            "operator",
                                                            "or",
                                                            "or_eq",
                                                            "private",
                                                            "protected",
                                                            "public",
                                                            "reinterpret_cast",
                                                            "requires",
                                                            "static_assert",
                                                            "static_cast",
                                                            "template",
                                                            "this",
                                                            "thread_local",
                                                            "throw",
                                                            "true",
                                                            "try",
                                                            "typeid",
                                                            "typename",
                                                            "using",
                                                            "virtual",
                                                            "wchar_t",
                                                            "xor",
                                                            "xor_eq"};
  return kC.contains(name) || (g.cpp && kCpp.contains(name));
}

// The first direct child of `node` that is an error node.
std::optional<TSNode> error_child(TSNode node) {
  return find_child(node, [](TSNode child) { return ts_node_is_error(child); });
}

// Inside the error node of a definition whose header a macro broke (`size_type max_size() const
// _GLIBCXX_NOEXCEPT {`, `void f() BOOST_NOEXCEPT {`): the real function declarator, or the
// declarator of an init declarator the grammar read instead.
std::optional<TSNode> declarator_in_error(const CGrammar& g, TSNode error) {
  std::optional<TSNode> found;
  for_each_child(error, [&](TSNode child) {
    const int kind = g.kinds.match(child);
    if (kind == kFunctionDeclarator) {
      found = child;
    } else if (kind == kInitDeclarator) {
      found = child_by_field(child, g.declarator);
    }
    return !found;
  });
  return found;
}

// The text of the first identifier-like direct child of an error node (`struct API S final {`:
// S; `MACRO namespace detail {`: detail).
std::optional<std::string> name_in_error(const CGrammar& g, TSNode error, std::string_view source) {
  std::optional<std::string> found;
  for_each_child(error, [&](TSNode child) {
    switch (g.kinds.match(child)) {
      case kIdentifier:
      case kTypeIdentifier:
      case kFieldIdentifier:
      case kNamespaceIdentifier:
        found = node_text(child, source);
        return false;
      default:
        return true;
    }
  });
  return found;
}

// The declarator inside a pointer or reference declarator: its `declarator` field, else (a
// reference declarator has no fields) its last named child that is not an error node.
std::optional<TSNode> inner_declarator(const CGrammar& g, TSNode node) {
  if (std::optional<TSNode> inner = child_by_field(node, g.declarator)) return inner;
  std::optional<TSNode> last;
  for_each_child(node, [&](TSNode child) {
    if (ts_node_is_named(child) && !ts_node_is_error(child)) last = child;
    return true;
  });
  return last;
}

bool is_pointer_or_reference(const CGrammar& g, TSNode node) {
  const int kind = g.kinds.match(node);
  return kind == kPointerDeclarator || kind == kReferenceDeclarator;
}

// Whether the declarator of a function definition (through pointer and reference declarators)
// holds a function declarator: without one, the header is not a function's.
bool has_function_declarator(const CGrammar& g, TSNode declarator) {
  std::optional<TSNode> current = declarator;
  while (current) {
    if (g.kinds.match(*current) == kFunctionDeclarator) return true;
    if (!is_pointer_or_reference(g, *current)) return false;
    current = inner_declarator(g, *current);
  }
  return false;
}

// The real declarator of a function definition whose header a macro broke: searched in the error
// nodes among the definition's children, then in those inside its pointer and reference
// declarators (`const T* c_str() const _GLIBCXX_NOEXCEPT {` puts it in the pointer declarator's).
std::optional<TSNode> declarator_in_errors(const CGrammar& g, TSNode definition, TSNode declarator) {
  auto search = [&g](TSNode container) {
    std::optional<TSNode> found;
    for_each_child(container, [&](TSNode child) {
      if (ts_node_is_error(child)) found = declarator_in_error(g, child);
      return !found;
    });
    return found;
  };
  if (std::optional<TSNode> found = search(definition)) return found;
  std::optional<TSNode> current = declarator;
  while (current && is_pointer_or_reference(g, *current)) {
    if (std::optional<TSNode> found = search(*current)) return found;
    current = inner_declarator(g, *current);
  }
  return std::nullopt;
}

// The parts of a possibly qualified name: A::B::run gives [A, B::run] (the scope chain's names,
// then the text of the outermost `name`).
std::vector<std::string> qualified_name_parts(const CGrammar& g, TSNode node, std::string_view source) {
  std::vector<std::string> names_outside_in;  // `name` texts, outermost qualified_identifier first
  std::vector<std::string> parts;
  std::optional<TSNode> current = node;
  while (current) {
    const int kind = g.kinds.match(*current);
    if (kind == kIdentifier || kind == kTypeIdentifier || kind == kNamespaceIdentifier) {
      parts.push_back(node_text(*current, source));
      break;
    }
    if (kind != kQualifiedIdentifier) break;
    if (const std::optional<TSNode> name = child_by_field(*current, g.name)) {
      names_outside_in.push_back(node_text(*name, source));
    }
    current = child_by_field(*current, g.scope);
  }
  parts.insert(parts.end(), names_outside_in.rbegin(), names_outside_in.rend());
  return parts;
}

std::vector<std::string> qualified_scope_parts(const CGrammar& g, TSNode node, std::string_view source) {
  std::vector<std::string> parts = qualified_name_parts(g, node, source);
  if (!parts.empty()) parts.pop_back();
  return parts;
}

// The callee text of a call's `function` node: the bare last name of a plain, qualified or template
// call; the member of a field expression.
std::optional<std::string> cpp_call_target(const CGrammar& g, TSNode node, std::string_view source) {
  TSNode current = node;
  for (;;) {
    switch (g.kinds.match(current)) {
      case kIdentifier:
        return node_text(current, source);
      case kFieldExpression:
        if (const std::optional<TSNode> field = child_by_field(current, g.field)) {
          return node_text(*field, source);
        }
        return std::nullopt;
      case kTemplateFunction:
      case kQualifiedIdentifier:
        if (const std::optional<TSNode> name = child_by_field(current, g.name)) {
          current = *name;
          continue;
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
}

// The innermost qualifier of a call's `function` node: ns::util::parse gives util,
// Widget::create<int> gives Widget, std::vector<int>::size gives none.
std::optional<std::string> cpp_call_qualifier(const CGrammar& g, TSNode node, std::string_view source) {
  TSNode current = node;
  for (;;) {
    const int kind = g.kinds.match(current);
    if (kind != kTemplateFunction && kind != kQualifiedIdentifier) return std::nullopt;
    const std::optional<TSNode> name = child_by_field(current, g.name);
    if (!name) return std::nullopt;
    if (kind == kTemplateFunction || g.kinds.match(*name) == kQualifiedIdentifier) {
      current = *name;
      continue;
    }
    const std::optional<TSNode> scope = child_by_field(current, g.scope);
    if (!scope) return std::nullopt;
    switch (g.kinds.match(*scope)) {
      case kIdentifier:
      case kTypeIdentifier:
      case kNamespaceIdentifier:
        return node_text(*scope, source);
      case kQualifiedIdentifier:
        if (const std::optional<TSNode> scope_name = child_by_field(*scope, g.name)) {
          return node_text(*scope_name, source);
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
}

// The include path with every `"`, `<` and `>` trimmed from both ends.
std::string_view trim_include_path(std::string_view text) {
  constexpr std::string_view kTrimmed = "\"<>";
  const std::size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

// util/strings.h -> strings; vector -> vector; a.b.hpp -> a.b; .h -> "" (only '/' separates).
std::string_view include_stem(std::string_view path) {
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (const std::size_t dot = path.rfind('.'); dot != std::string_view::npos) {
    path = path.substr(0, dot);
  }
  return path;
}

// The file's include map, plus the first include seen for each stem, so that a call's include is
// found in constant time and the same one every run (the first written in the file).
class Includes {
 public:
  explicit Includes(std::unordered_map<std::string, std::string>& map) : map_(map) {
    // Includes already in the map (none when called from parse_c_cpp) count too.
    for (const auto& [key, value] : map_) first_by_stem_.try_emplace(std::string(include_stem(key)), key);
  }

  void add(std::string_view path) {
    map_.insert_or_assign(std::string(path), std::string(path));
    first_by_stem_.try_emplace(std::string(include_stem(path)), std::string(path));
  }

  bool empty() const { return map_.empty(); }

  std::optional<std::string> with_stem(const std::string& stem) const {
    const auto it = first_by_stem_.find(stem);
    if (it == first_by_stem_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string>& map_;
  std::unordered_map<std::string, std::string> first_by_stem_;
};

// The import path of one call with `function` node `fn` and callee text `callee`: an include whose
// stem is the call's qualifier, else (plain calls only) one whose stem is the callee.
std::optional<std::string> include_for_call(const CGrammar& g, TSNode fn, std::string_view source,
                                            const std::string& callee, const Includes& includes) {
  if (includes.empty()) return std::nullopt;
  if (const std::optional<std::string> qualifier = cpp_call_qualifier(g, fn, source)) {
    if (std::optional<std::string> found = includes.with_stem(*qualifier)) return found;
  }
  if (g.kinds.match(fn) == kIdentifier) return includes.with_stem(callee);
  return std::nullopt;
}

void extract_c_cpp(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                   const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges,
                   std::unordered_map<std::string, std::string>& include_map) {
  const CGrammar& g = c_grammar(ts_node_language(node));
  Includes includes(include_map);
  // Names of the class and struct symbols recorded so far: an unqualified function definition
  // inside one of them (by scope element) is a method.
  std::unordered_set<std::string> type_names;
  for (const Symbol& s : symbols) {
    if (s.kind == SymbolKind::Class || s.kind == SymbolKind::Struct) type_names.insert(s.name);
  }

  // The class specifier of a macro that a class definition's header swallowed (see below).
  const void* skipped_type = nullptr;

  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&](TSNode n, WalkContext& c) -> Step {
    const int kind = g.kinds.match(n);
    switch (kind) {
      case kPreprocInclude: {
        if (const std::optional<TSNode> path = child_by_field(n, g.path)) {
          const std::string_view trimmed = trim_include_path(c.text_view(*path));
          if (!trimmed.empty()) includes.add(trimmed);
        }
        return Step::skip();
      }
      case kClassSpecifier:
      case kStructSpecifier: {
        if (n.id == skipped_type) return Step::walk();
        const std::optional<TSNode> name = child_by_field(n, g.name);
        if (!name) return Step::walk();
        std::string text = c.text(*name);
        if (is_keyword(g, text)) return Step::walk();
        type_names.insert(text);
        return c.define(n, std::move(text), kind == kClassSpecifier ? SymbolKind::Class : SymbolKind::Struct);
      }
      case kNamespaceDefinition: {
        const std::optional<TSNode> name = child_by_field(n, g.name);
        std::string text = name ? c.text(*name) : std::string(kAnonymous);
        if (is_keyword(g, text)) return Step::walk();
        return c.define(n, std::move(text), SymbolKind::Module);
      }
      case kFunctionDefinition: {
        std::optional<TSNode> declarator = child_by_field(n, g.declarator);
        if (!declarator) return Step::walk();
        const std::optional<TSNode> error = error_child(n);
        if (!has_function_declarator(g, *declarator)) {
          // `class GTEST_API_ FilePath {`: a class whose name follows a macro reads as a function
          // definition typed by a class named after the macro; the class's name is the
          // declarator (or, `struct API S final {`, the name in the error node).
          const std::optional<TSNode> type = child_by_field(n, g.type);
          const int type_kind = type ? g.kinds.match(*type) : -1;
          if ((type_kind == kClassSpecifier || type_kind == kStructSpecifier) &&
              !child_by_field(*type, g.body)) {
            std::optional<std::string> class_name =
                error ? name_in_error(g, *error, c.source()) : std::nullopt;
            if (!class_name && g.kinds.match(*declarator) == kIdentifier) class_name = c.text(*declarator);
            if (class_name && !is_keyword(g, *class_name)) {
              type_names.insert(*class_name);
              Step step = c.define(n, std::move(*class_name),
                                   type_kind == kClassSpecifier ? SymbolKind::Class : SymbolKind::Struct);
              skipped_type = type->id;  // the macro's class specifier is no definition of its own
              return step;
            }
          }
          // `size_type max_size() const _GLIBCXX_NOEXCEPT {`: the macro became the declarator and
          // the real declarator sits in an error node.
          if (const std::optional<TSNode> real = declarator_in_errors(g, n, *declarator)) declarator = real;
        }
        std::optional<DeclaratorName> name = c_declarator_name(g, *declarator, c.source());
        if (!name) return Step::walk();
        if (is_keyword(g, name->text)) {
          // `MACRO namespace detail {`: the keyword came out as the declarator; the name, if
          // any, is in the error node.
          std::optional<std::string> real = error ? name_in_error(g, *error, c.source()) : std::nullopt;
          if (!real || is_keyword(g, *real)) return Step::walk();
          if (name->text == "namespace") return c.define(n, std::move(*real), SymbolKind::Module);
          name = DeclaratorName{std::move(*real), false};
        }
        Scope symbol_scope = c.scope();
        SymbolKind symbol_kind = SymbolKind::Function;
        if (name->qualified) {
          symbol_kind = SymbolKind::Method;
          for (std::string& part : qualified_scope_parts(g, *declarator, c.source())) {
            symbol_scope = symbol_scope.child(std::move(part));
          }
        } else {
          for (const std::string& element : c.scope()) {
            if (type_names.contains(element)) {
              symbol_kind = SymbolKind::Method;
              break;
            }
          }
        }
        c.symbols().push_back(new_symbol(c.file(), name->text, symbol_scope, symbol_kind, start_line(n),
                                         end_line(n), std::nullopt, c.parent()));
        // Children see the walk's own scope plus the name, whatever the symbol's scope is; their
        // parent is the symbol's own fqn.
        LazyFqn fqn = c.fqn_of_path(symbol_scope.child(name->text));
        return Step::enter_with(c.scope().child(std::move(name->text)), std::move(fqn));
      }
      case kCallExpression: {
        if (c.scope().empty()) return Step::walk();
        const std::optional<TSNode> fn = child_by_field(n, g.function);
        if (!fn) return Step::walk();
        std::optional<std::string> callee = cpp_call_target(g, *fn, c.source());
        if (!callee) return Step::walk();
        std::optional<std::string> import_path = include_for_call(g, *fn, c.source(), *callee, includes);
        c.add_call(n, std::move(*callee));
        c.edges().back().import_path = std::move(import_path);
        return Step::walk();
      }
      default:
        return Step::walk();
    }
  });
}

}  // namespace

ParseResult parse_c_cpp(std::string_view path, std::string_view source, const TSLanguage* grammar,
                        ParseDeadline deadline) {
  ParseResult result;
  ParseOutcome outcome = parse_source(grammar, source, deadline);
  if (outcome.status == ParseOutcome::Status::kOverBudget) {
    warn_over_budget(path, source.size());
    result.chunks = chunk_lines(path, source, {});
    return result;
  }
  if (outcome.status == ParseOutcome::Status::kLanguageRefused) {
    const std::string error = grammar == nullptr ? std::string("no grammar given")
                                                 : "incompatible language version " +
                                                       std::to_string(ts_language_abi_version(grammar));
    log::warn(kLogTarget, "failed to set tree-sitter language for C/C++", {{"file", path}, {"error", error}});
    result.chunks = chunk_lines(path, source, {});
    return result;
  }
  if (outcome.status == ParseOutcome::Status::kNoTree) {
    log::warn(kLogTarget, "tree-sitter parse returned None for C/C++", {{"file", path}});
    result.chunks = chunk_lines(path, source, {});
    return result;
  }
  const TSNode root = ts_tree_root_node(outcome.tree.get());
  // Named, not temporaries: g++ 12 warns falsely about an inlined empty optional temporary here.
  const Scope top_scope;
  const LazyFqn top_parent;
  extract_c_cpp(path, source, root, top_scope, top_parent, result.symbols, result.edges, result.includes);
  if (drop_definitions_past_depth(result.symbols, result.edges)) warn_definitions_too_deep(path);
  result.chunks = chunk_ast(path, source, root, result.symbols);
  return result;
}

}  // namespace orvane::parsing
