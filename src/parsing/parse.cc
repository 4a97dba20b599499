#include "base/log.h"
#include "parsing/dispatch.h"
#include "parsing/grammars.h"
#include "parsing/parsing.h"
#include "parsing/walk.h"

namespace orvane::parsing {

namespace {

constexpr std::string_view kLogTarget = "orvaned::parsing";

ParseResult line_chunks_only(std::string_view path, std::string_view source) {
  ParseResult result;
  result.chunks = chunk_lines(path, source, {});
  return result;
}

ParseResult parse_svelte_file(TSParser* parser, std::string_view path, std::string_view source) {
  ParseResult result;
  ParseOutcome outcome = parse_source_with(parser, grammar_for(Language::Svelte), source);
  if (outcome.status == ParseOutcome::Status::kOk) {
    parse_svelte(ts_tree_root_node(outcome.tree.get()), path, source, result.symbols, result.edges);
  }
  result.chunks = chunk_lines(path, source, result.symbols);
  return result;
}

ParseResult parse_with(TSParser* parser, std::string_view path, std::string_view source) {
  const Language language = detect_language(path);
  if (language == Language::Other) return line_chunks_only(path, source);
  const LanguageSupport& support = language_support(language);
  const TSLanguage* grammar = grammar_for(language);
  if (support.parse_whole != nullptr) return support.parse_whole(path, source, grammar);
  if (language == Language::Svelte) return parse_svelte_file(parser, path, source);

  ParseOutcome outcome = parse_source_with(parser, grammar, source);
  if (outcome.status == ParseOutcome::Status::kLanguageRefused) {
    const std::string error =
        grammar == nullptr
            ? "no grammar is built for " + std::string(language_display(language))
            : "incompatible language version " + std::to_string(ts_language_abi_version(grammar));
    log::warn(kLogTarget, "failed to set tree-sitter language", {{"file", path}, {"error", error}});
    return line_chunks_only(path, source);
  }
  if (outcome.status == ParseOutcome::Status::kNoTree) {
    log::warn(kLogTarget, "tree-sitter parse returned None", {{"file", path}});
    return line_chunks_only(path, source);
  }
  ParseResult result;
  const TSNode root = ts_tree_root_node(outcome.tree.get());
  if (support.extract != nullptr) {
    support.extract(path, source, root, {}, std::nullopt, result.symbols, result.edges);
  }
  result.chunks = chunk_ast(path, source, root, result.symbols);
  return result;
}

bool start_tag_says_ts(std::string_view tag) {
  return tag.find("lang=\"ts\"") != std::string_view::npos || tag.find("lang='ts'") != std::string_view::npos;
}

void extract_script_block(TSParser* parser, const TSLanguage* grammar, TSNode raw_text, std::string_view path,
                          std::string_view source, std::vector<Symbol>& symbols,
                          std::vector<RawEdge>& edges) {
  const std::string_view script = node_text_view(raw_text, source);
  const std::uint32_t row = ts_node_start_point(raw_text).row;
  ParseOutcome outcome = parse_source_with(parser, grammar, script);
  if (outcome.status != ParseOutcome::Status::kOk) return;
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
}

}  // namespace

void parse_svelte(TSNode node, std::string_view path, std::string_view source, std::vector<Symbol>& symbols,
                  std::vector<RawEdge>& edges) {
  static const KindSet kinds(tree_sitter_svelte(), {"script_element", "start_tag", "raw_text"});
  std::optional<KindSet> other;
  if (ts_node_language(node) != tree_sitter_svelte()) {
    other.emplace(ts_node_language(node),
                  std::initializer_list<std::string_view>{"script_element", "start_tag", "raw_text"});
  }
  const KindSet& local = other ? *other : kinds;
  enum { kScript = 0, kStartTag = 1, kRawText = 2 };
  ParserPtr parser(ts_parser_new());

  // A cursor walk over every node, which stops descending at script elements.
  Cursor cursor(node);
  bool descend = true;
  auto visit = [&](TSNode n) -> bool {
    if (local.match(n) != kScript) return true;
    bool ts = false;
    for_each_child(n, [&](TSNode child) {
      if (local.match(child) == kStartTag && start_tag_says_ts(node_text_view(child, source))) {
        ts = true;
      }
      return true;
    });
    const TSLanguage* grammar = ts ? tree_sitter_typescript() : tree_sitter_javascript();
    for_each_child(n, [&](TSNode child) {
      if (local.match(child) == kRawText) {
        extract_script_block(parser.get(), grammar, child, path, source, symbols, edges);
      }
      return true;
    });
    return false;
  };
  descend = visit(cursor.node());
  std::size_t depth = 0;
  for (;;) {
    if (descend && cursor.first_child()) {
      ++depth;
      descend = visit(cursor.node());
      continue;
    }
    for (;;) {
      if (depth == 0) return;
      if (cursor.next_sibling()) {
        descend = visit(cursor.node());
        break;
      }
      cursor.parent();
      --depth;
    }
  }
}

FileParser::FileParser() : parser_(ts_parser_new()) {}

ParseResult FileParser::parse(std::string_view path, std::string_view source) {
  return parse_with(parser_.get(), path, source);
}

ParseResult parse_file(std::string_view path, std::string_view source) {
  ParserPtr parser(ts_parser_new());
  return parse_with(parser.get(), path, source);
}

}  // namespace orvane::parsing
