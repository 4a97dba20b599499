/*
 * Parses source text with tree-sitter and reports either a tree or the step that failed.
 * parse_source supplies a one-shot parser to parse_source_with, which sets the language and then
 * parses through read_input, with past_deadline polled when a deadline is given. Both callbacks
 * work on locals of that call, so no state is kept here between parses.
 */
#include "parsing/ts_handles.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/base.h"
#include "parsing/symbols.h"

namespace orvane::parsing {

namespace {

// Views the caller's text without copying it, so that text must stay alive and unchanged until the
// parse returns.
struct InputState {
  std::string_view source;
};

const char* read_input(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* state = static_cast<const InputState*>(payload);
  // A zero count marks the end of input. With a 10-byte source, index 4 yields the last 6 bytes
  // and index 10 ends the text.
  if (byte_index >= state->source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(state->source.size() - byte_index);
  return state->source.data() + byte_index;
}

struct Progress {
  std::chrono::steady_clock::time_point deadline;
};

// Returning true makes tree-sitter stop the parse.
bool past_deadline(TSParseState* state) {
  const auto* progress = static_cast<const Progress*>(state->payload);
  return std::chrono::steady_clock::now() > progress->deadline;
}

}  // namespace

ParseOutcome parse_source_with(TSParser* parser, const TSLanguage* grammar, std::string_view source,
                               ParseDeadline deadline) {
  ParseOutcome out;
  if (grammar == nullptr || !ts_parser_set_language(parser, grammar)) {
    out.status = ParseOutcome::Status::kLanguageRefused;
    return out;
  }
  // Offsets in tree-sitter are 32-bit: a larger text cannot be parsed faithfully.
  if (source.size() >= std::numeric_limits<uint32_t>::max()) {
    out.status = ParseOutcome::Status::kNoTree;
    return out;
  }
  InputState state{source};
  TSInput input{};
  input.payload = &state;
  input.read = read_input;
  input.encoding = TSInputEncodingUTF8;
  input.decode = nullptr;
  if (!deadline) {
    out.tree.reset(ts_parser_parse(parser, nullptr, input));
    out.status = out.tree ? ParseOutcome::Status::kOk : ParseOutcome::Status::kNoTree;
    return out;
  }
  Progress progress{*deadline};
  TSParseOptions options{};
  options.payload = &progress;
  options.progress_callback = past_deadline;
  out.tree.reset(ts_parser_parse_with_options(parser, nullptr, input, options));
  // A finished tree is kept even if the deadline has passed by now.
  if (out.tree) {
    out.status = ParseOutcome::Status::kOk;
    return out;
  }
  // A stopped parse leaves the parser ready to resume that parse; the next one must start afresh.
  ts_parser_reset(parser);
  // A null tree doesn't say why, so the clock is read again; it is steady, so a stop by
  // past_deadline still shows as late here.
  out.status = std::chrono::steady_clock::now() > *deadline ? ParseOutcome::Status::kOverBudget
                                                            : ParseOutcome::Status::kNoTree;
  return out;
}

// The parser is deleted on return, but the tree stays valid without it.
ParseOutcome parse_source(const TSLanguage* grammar, std::string_view source, ParseDeadline deadline) {
  ParserPtr parser(ts_parser_new());
  return parse_source_with(parser.get(), grammar, source, deadline);
}

}  // namespace orvane::parsing

namespace orvane::parsing {

// Only logs; the switch to line chunks is up to the caller.
void warn_over_budget(std::string_view path, std::size_t bytes) {
  log::warn("orvaned::parsing", "tree-sitter parse exceeded its time budget; using line chunks",
            {{"file", path}, {"bytes", std::to_string(bytes)}});
}

void warn_definitions_too_deep(std::string_view path) {
  log::warn("orvaned::parsing", "definitions nest too deep; the deeper ones are not recorded",
            {{"file", path}, {"max_depth", std::to_string(MAX_DEFINITION_DEPTH)}});
}

}  // namespace orvane::parsing
