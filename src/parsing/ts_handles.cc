#include "parsing/ts_handles.h"

#include <cstdint>
#include <limits>

namespace orvane::parsing {

namespace {

struct InputState {
  std::string_view source;
};

const char* read_input(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* state = static_cast<const InputState*>(payload);
  if (byte_index >= state->source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(state->source.size() - byte_index);
  return state->source.data() + byte_index;
}

}  // namespace

ParseOutcome parse_source_with(TSParser* parser, const TSLanguage* grammar, std::string_view source) {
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
  out.tree.reset(ts_parser_parse(parser, nullptr, input));
  out.status = out.tree ? ParseOutcome::Status::kOk : ParseOutcome::Status::kNoTree;
  return out;
}

ParseOutcome parse_source(const TSLanguage* grammar, std::string_view source) {
  ParserPtr parser(ts_parser_new());
  return parse_source_with(parser.get(), grammar, source);
}

}  // namespace orvane::parsing
