// Objective-C: `@interface` blocks (also categories and class extensions) are classes, `@protocol`s
// are interfaces, method definitions are symbols named by their selector (setValue:forKey:,
// reload), and every message expression inside a symbol is an edge to its selector. An
// `@implementation` block records nothing and adds no scope, so the methods defined in it are
// file-level functions. C function definitions and C calls yield nothing here.
//
// A selector is read the same way for a definition and for a message: each keyword followed by
// `:` (setObject:forKey:), or the one name of a unary selector (reload). The grammar lists the
// keyword identifiers and the `:` tokens as direct children of the message and puts each keyword
// parameter of a definition in a `method_parameter` that begins with `:`.
#include "parsing/extractors.h"
#include "parsing/grammar_tables.h"
#include "parsing/grammars.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

enum ObjcKind {
  kClassInterface = 0,
  kProtocolDeclaration,
  kMethodDefinition,
  kMessageExpression,
  kIdentifier,
  kKeywordDeclarator,
  kMethodParameter,
  kColon,
  kComma,
  kCompoundStatement,
};

struct ObjcGrammar {
  explicit ObjcGrammar(const TSLanguage* g)
      : kinds(g, {"class_interface", "protocol_declaration", "method_definition", "message_expression",
                  "identifier", "keyword_declarator", "method_parameter", ":", ",", "compound_statement"}),
        method(field_id(g, "method")) {}
  KindSet kinds;
  TSFieldId method;
};

const ObjcGrammar& objc_grammar(const TSLanguage* g) {
  return grammar_tables<ObjcGrammar, tree_sitter_objc>(g);
}

std::optional<std::string> first_identifier_text(const ObjcGrammar& g, TSNode node, std::string_view source) {
  const std::optional<TSNode> id =
      find_child(node, [&](TSNode child) { return g.kinds.match(child) == kIdentifier; });
  if (!id) return std::nullopt;
  return node_text(*id, source);
}

// The selector of a method definition, from its direct children up to the parameter list's end:
// a keyword identifier followed by a `:` parameter gives "keyword:"; a keyword declarator gives its
// first identifier and ":"; without any keyword part, the first identifier is the unary name. (The
// grammar has no node for a whole keyword selector: its keyword declarators stand directly here.)
std::optional<std::string> method_name(const ObjcGrammar& g, TSNode node, std::string_view source) {
  std::string keywords;
  bool keyworded = false;
  std::optional<std::string> pending;  // the identifier before a possible parameter
  std::optional<std::string> unary;
  auto add_declarator = [&](TSNode declarator) {
    const std::optional<std::string> keyword = first_identifier_text(g, declarator, source);
    if (!keyword) return;
    keywords += *keyword;
    keywords += ':';
    keyworded = true;
  };
  for_each_child(node, [&](TSNode child) {
    switch (g.kinds.match(child)) {
      case kIdentifier: {
        std::string text = node_text(child, source);
        if (!unary) unary = text;
        pending = std::move(text);
        return true;
      }
      case kMethodParameter: {
        // A C-style parameter after `,` has no leading `:`; the loop has stopped before those.
        TSNode first = ts_node_child(child, 0);
        if (!ts_node_is_null(first) && g.kinds.match(first) == kColon) {
          keywords += pending.value_or("");
          keywords += ':';
          keyworded = true;
        }
        pending.reset();
        return true;
      }
      case kKeywordDeclarator:
        add_declarator(child);
        return true;
      case kComma:
      case kCompoundStatement:
        return false;
      default:
        return true;
    }
  });
  if (keyworded) return keywords;
  return unary;
}

// The selector of a message: every `method` keyword followed by `:` (setObject:forKey:), or the
// name of a unary message (reload).
std::optional<std::string> message_selector(const ObjcGrammar& g, TSNode node, std::string_view source) {
  std::string keywords;
  bool keyworded = false;
  std::optional<std::string> pending;
  std::optional<std::string> last_name;
  Cursor cursor(node);
  if (!cursor.first_child()) return std::nullopt;
  do {
    const TSNode child = cursor.node();
    if (g.method != 0 && ts_tree_cursor_current_field_id(cursor.get()) == g.method) {
      pending = node_text(child, source);
      last_name = pending;
    } else if (g.kinds.match(child) == kColon) {
      keywords += pending.value_or("");
      keywords += ':';
      keyworded = true;
      pending.reset();
    }
  } while (cursor.next_sibling());
  if (keyworded) return keywords;
  return last_name;
}

}  // namespace

void extract_objc(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  const ObjcGrammar& g = objc_grammar(ts_node_language(node));
  WalkContext ctx(file, source, scope, parent, symbols, edges);
  walk_tree(ctx, node, [&g](TSNode n, WalkContext& c) -> Step {
    switch (g.kinds.match(n)) {
      case kClassInterface:
      case kProtocolDeclaration: {
        std::optional<std::string> name = first_identifier_text(g, n, c.source());
        if (!name) return Step::skip();
        const SymbolKind kind =
            g.kinds.match(n) == kClassInterface ? SymbolKind::Class : SymbolKind::Interface;
        return c.define(n, std::move(*name), kind);
      }
      case kMethodDefinition: {
        std::optional<std::string> name = method_name(g, n, c.source());
        if (!name) return Step::skip();
        const SymbolKind kind = c.scope().empty() ? SymbolKind::Function : SymbolKind::Method;
        return c.define(n, std::move(*name), kind);
      }
      case kMessageExpression:
        if (!c.scope().empty()) {
          if (std::optional<std::string> callee = message_selector(g, n, c.source())) {
            c.add_call(n, std::move(*callee));
          }
        }
        return Step::walk();
      default:
        return Step::walk();
    }
  });
}

}  // namespace orvane::parsing
