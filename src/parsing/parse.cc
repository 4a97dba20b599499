/*
 * Takes a path and its text to symbols, edges and chunks. FileParser and the free functions differ
 * only in how long the parser lives: both end in parse_with, which picks the language from the
 * path, fixes one deadline for the file, and hands over to a whole-file parser, the Svelte route
 * or the general tree-sitter route. On the last two, running out of time discards what was
 * extracted and leaves line chunks. Extracted records pass the depth limit before chunking, so
 * that chunks are cut against the symbols that remain.
 */
#include <algorithm>
#include <limits>

#include "base/base.h"
#include "parsing/dispatch.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/syntax.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

constexpr std::string_view kLogTarget = "orvaned::parsing";

// The common fallback: symbols and edges stay empty, and the chunker gets no symbols to attach.
ParseResult line_chunks_only(std::string_view path, std::string_view source) {
  ParseResult result;
  result.chunks = chunk_lines(path, source, {});
  return result;
}

// Now plus `budget`, saturating at the clock's end.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds budget) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // The comparison is made against the time left on the clock because adding first could overflow.
  // ParseBudget::for_size may return the largest nanosecond count, which must become "no deadline"
  // and not a moment in the past.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return budget >= room ? Clock::time_point::max()
                        : now + std::chrono::duration_cast<Clock::duration>(budget);
}

// Keeps the records of a file to the recorded depth, before its chunks take their symbols.
void limit_definition_depth(std::string_view path, ParseResult& result) {
  // The drop reports whether anything went, so a file gives one warning however many records it
  // loses.
  if (drop_definitions_past_depth(result.symbols, result.edges)) warn_definitions_too_deep(path);
}

// Starts from a fresh result, so records already gathered from earlier script blocks are lost with
// the rest: a file has all its symbols or none.
ParseResult over_budget(std::string_view path, std::string_view source) {
  warn_over_budget(path, source.size());
  return line_chunks_only(path, source);
}

ParseResult parse_svelte_file(TSParser* parser, std::string_view path, std::string_view source,
                              ParseDeadline deadline) {
  ParseResult result;
  ParseOutcome outcome = parse_source_with(parser, grammar_for(Language::Svelte), source, deadline);
  if (outcome.status == ParseOutcome::Status::kOverBudget) return over_budget(path, source);
  // With any other status the extraction is skipped and the records stay empty; the file is still
  // cut into lines below. The deadline is the one the outer parse has already used up part of.
  if (outcome.status == ParseOutcome::Status::kOk &&
      !parse_svelte(ts_tree_root_node(outcome.tree.get()), path, source, result.symbols, result.edges,
                    deadline)) {
    return over_budget(path, source);
  }
  limit_definition_depth(path, result);
  result.chunks = chunk_lines(path, source, result.symbols);
  return result;
}

ParseResult parse_with(TSParser* parser, std::string_view path, std::string_view source,
                       const ParseBudget& budget) {
  const Language language = detect_language(path);
  if (language == Language::Other) return line_chunks_only(path, source);
  // Taken once per file, not once per parse, so a Svelte file with many script blocks cannot
  // multiply its budget.
  const ParseDeadline deadline = deadline_after(budget.for_size(source.size()));
  const LanguageSupport& support = language_support(language);
  const TSLanguage* grammar = grammar_for(language);
  // A language with its own whole-file parser leaves here, so the depth limit and the chunking
  // below do not apply to its result.
  if (support.parse_whole != nullptr) return support.parse_whole(path, source, grammar, deadline);
  if (language == Language::Svelte) return parse_svelte_file(parser, path, source, deadline);
  // A language with no grammar built in (Liquid) is cut into lines as files of no language are:
  // that is the expected path, not a failure worth a warning on every run.
  if (grammar == nullptr) return line_chunks_only(path, source);

  ParseOutcome outcome = parse_source_with(parser, grammar, source, deadline);
  if (outcome.status == ParseOutcome::Status::kOverBudget) return over_budget(path, source);
  if (outcome.status == ParseOutcome::Status::kLanguageRefused) {
    const std::string error =
        "incompatible language version " + std::to_string(ts_language_abi_version(grammar));
    log::warn(kLogTarget, "failed to set tree-sitter language", {{"file", path}, {"error", error}});
    return line_chunks_only(path, source);
  }
  if (outcome.status == ParseOutcome::Status::kNoTree) {
    log::warn(kLogTarget, "tree-sitter parse returned None", {{"file", path}});
    return line_chunks_only(path, source);
  }
  ParseResult result;
  const TSNode root = ts_tree_root_node(outcome.tree.get());
  // A language may have a grammar but no extractor. Its records stay empty, and its chunks still
  // follow the tree.
  if (support.extract != nullptr) {
    support.extract(path, source, root, {}, std::nullopt, result.symbols, result.edges);
  }
  limit_definition_depth(path, result);
  result.chunks = chunk_ast(path, source, root, result.symbols);
  return result;
}

// A plain text search, so spelling matters: `lang=ts`, `lang = "ts"` and `lang="typescript"` all
// count as JavaScript.
bool start_tag_says_ts(std::string_view tag) {
  return tag.find("lang=\"ts\"") != std::string_view::npos || tag.find("lang='ts'") != std::string_view::npos;
}

// False when the block's parse ran past the deadline.
bool extract_script_block(TSParser* parser, const TSLanguage* grammar, TSNode raw_text, std::string_view path,
                          std::string_view source, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges,
                          ParseDeadline deadline) {
  // The block is parsed as a text of its own, so the rows and byte offsets of its tree count from
  // the start of `script`, and the extractor must be given `script`, not `source`.
  const std::string_view script = node_text_view(raw_text, source);
  const std::uint32_t row = ts_node_start_point(raw_text).row;
  ParseOutcome outcome = parse_source_with(parser, grammar, script, deadline);
  if (outcome.status == ParseOutcome::Status::kOverBudget) return false;
  // A block that gives no tree for another reason is skipped; true lets the walk go on to the next
  // one.
  if (outcome.status != ParseOutcome::Status::kOk) return true;
  // Collected apart from the caller's vectors, which may hold records of earlier blocks that are
  // already shifted and must not be shifted again.
  std::vector<Symbol> block_symbols;
  std::vector<RawEdge> block_edges;
  extract_js_ts(path, script, ts_tree_root_node(outcome.tree.get()), {}, std::nullopt, block_symbols,
                block_edges);
  for (Symbol& s : block_symbols) {
    s.line_start += row;
    s.line_end += row;
    symbols.push_back(std::move(s));
  }
  for (RawEdge& e : block_edges) {
    e.line += row;
    edges.push_back(std::move(e));
  }
  return true;
}

}  // namespace

// Appends the records of each script block in document order. On false the vectors may hold some
// of the blocks, so the caller has to discard them.
bool parse_svelte(TSNode node, std::string_view path, std::string_view source, std::vector<Symbol>& symbols,
                  std::vector<RawEdge>& edges, ParseDeadline deadline) {
  static const KindSet kinds(tree_sitter_svelte(), {"script_element", "start_tag", "raw_text"});
  std::optional<KindSet> other;
  // Node kinds belong to one grammar object, so a tree from another one needs a set built from its
  // own language.
  if (ts_node_language(node) != tree_sitter_svelte()) {
    other.emplace(ts_node_language(node),
                  std::initializer_list<std::string_view>{"script_element", "start_tag", "raw_text"});
  }
  const KindSet& local = other ? *other : kinds;
  // Positions in the two name lists above; the lists and this enum must keep the same order.
  enum { kScript = 0, kStartTag = 1, kRawText = 2 };
  ParserPtr parser(ts_parser_new());
  bool in_budget = true;

  // A cursor walk over every node, which stops descending at script elements.
  Cursor cursor(node);
  bool descend = true;
  // Returns whether the walk should go below the node. It handles a script element's children
  // itself, hence false there.
  auto visit = [&](TSNode n) -> bool {
    if (local.match(n) != kScript) return true;
    bool ts = false;
    // The tag is read in a pass of its own, since the grammar must be known before any raw text is
    // parsed.
    for_each_child(n, [&](TSNode child) {
      if (local.match(child) == kStartTag && start_tag_says_ts(node_text_view(child, source))) {
        ts = true;
      }
      return true;
    });
    const TSLanguage* grammar = ts ? tree_sitter_typescript() : tree_sitter_javascript();
    for_each_child(n, [&](TSNode child) {
      if (local.match(child) == kRawText) {
        in_budget =
            extract_script_block(parser.get(), grammar, child, path, source, symbols, edges, deadline);
      }
      return in_budget;
    });
    return false;
  };
  descend = visit(cursor.node());
  // Levels below the start node; back at 0 the walk is over. With children P and a script, it
  // enters P at depth 1, finishes what lies under P, steps to the script without entering it, then
  // climbs to 0 and returns.
  std::size_t depth = 0;
  for (;;) {
    if (!in_budget) return false;
    if (descend && cursor.first_child()) {
      ++depth;
      descend = visit(cursor.node());
      continue;
    }
    for (;;) {
      if (depth == 0) return in_budget;
      if (cursor.next_sibling()) {
        descend = visit(cursor.node());
        break;
      }
      cursor.parent();
      --depth;
    }
  }
}

std::chrono::nanoseconds ParseBudget::for_size(std::size_t bytes) const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  // Negative settings count as zero, which keeps the overflow test below valid.
  const Rep base_ns = std::max<Rep>(base.count(), 0);
  const Rep per_byte_ns = std::max<Rep>(per_byte.count(), 0);
  const auto n = static_cast<Rep>(std::min<std::size_t>(bytes, static_cast<std::size_t>(kMax)));
  // Dividing the room left tests for overflow without causing it; the zero check protects the
  // division. With the defaults, 50,000 bytes give 2 s + 50,000 * 20 us = 3 s.
  if (per_byte_ns != 0 && n > (kMax - base_ns) / per_byte_ns) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(base_ns + n * per_byte_ns);
}

struct FileParser::Impl {
  ParserPtr parser{ts_parser_new()};
  ParseBudget budget;
};

FileParser::FileParser(ParseBudget budget) : impl_(std::make_unique<Impl>()) { impl_->budget = budget; }
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
FileParser::~FileParser() = default;
// The moved-from object has a null impl_, so parse must not be called on it until it is assigned
// again.
FileParser::FileParser(FileParser&&) noexcept = default;
FileParser& FileParser::operator=(FileParser&&) noexcept = default;

ParseResult FileParser::parse(std::string_view path, std::string_view source) {
  return parse_with(impl_->parser.get(), path, source, impl_->budget);
}

ParseResult parse_file(std::string_view path, std::string_view source) {
  return parse_file(path, source, {});
}

ParseResult parse_file(std::string_view path, std::string_view source, const ParseBudget& budget) {
  ParserPtr parser(ts_parser_new());
  return parse_with(parser.get(), path, source, budget);
}

}  // namespace orvane::parsing
