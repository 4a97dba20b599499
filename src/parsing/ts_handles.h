// RAII owners of tree-sitter handles and the one parse entry point every caller uses.
//
// Thread safety: a Parser, Tree or Cursor belongs to one thread at a time (tree-sitter's rule: one
// parser per thread, never shared). Distinct objects may be used concurrently.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace orvane::parsing {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// A TSTreeCursor that is deleted with its owner.
class Cursor {
 public:
  explicit Cursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  TSTreeCursor* get() { return &cursor_; }
  TSNode node() const { return ts_tree_cursor_current_node(&cursor_); }
  bool first_child() { return ts_tree_cursor_goto_first_child(&cursor_); }
  bool next_sibling() { return ts_tree_cursor_goto_next_sibling(&cursor_); }
  bool parent() { return ts_tree_cursor_goto_parent(&cursor_); }

 private:
  TSTreeCursor cursor_;
};

// Outcome of `parse_source`: either a tree, or which step failed.
struct ParseOutcome {
  enum class Status { kOk, kLanguageRefused, kNoTree, kOverBudget } status = Status::kNoTree;
  TreePtr tree;
};

// The moment after which a parse gives up; none: no limit.
using ParseDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A fresh parser with `grammar`, one parse of the whole `source` (UTF-8, no previous tree),
// through an input callback that hands out the rest of the text from the requested offset.
// A null grammar, one the runtime refuses, or a source longer than tree-sitter's 32-bit offsets
// report kLanguageRefused / kNoTree respectively. With a deadline, tree-sitter's progress callback
// (called every hundred or so parse operations) stops the parse once the deadline has passed:
// kOverBudget, and no tree.
ParseOutcome parse_source(const TSLanguage* grammar, std::string_view source,
                          ParseDeadline deadline = std::nullopt);

// Same, reusing `parser` (already owned by the calling thread); its language is set each call, and
// it is reset after a stopped parse, so that the next parse starts afresh.
ParseOutcome parse_source_with(TSParser* parser, const TSLanguage* grammar, std::string_view source,
                               ParseDeadline deadline = std::nullopt);

// The one warning of a file whose parse ran out of its budget (it falls back to line chunks).
void warn_over_budget(std::string_view path, std::size_t bytes);

// The one warning of a file whose definitions nest past MAX_DEFINITION_DEPTH (symbols.h): the
// deeper ones are not recorded, their text is still chunked.
void warn_definitions_too_deep(std::string_view path);

}  // namespace orvane::parsing
