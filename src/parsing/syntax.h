// Internal to src/parsing: the functions of the public records and of the chunker that take
// tree-sitter nodes. The folder's public headers (parsing.h, parse_result.h, symbols.h, chunker.h,
// language.h, generated.h) include no tree-sitter header; this one and the other internal headers
// (walk.h, ts_handles.h, extractors.h, dispatch.h, grammars.h, grammar_tables.h) do.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/chunker.h"
#include "parsing/symbols.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {

// The source bytes of `node`; the empty text when they are not valid UTF-8. Offsets beyond the
// source are clamped, so this never fails.
std::string node_text(TSNode node, std::string_view source);
// Same, without a copy (valid while `source` lives).
std::string_view node_text_view(TSNode node, std::string_view source);

// Appends the byte ranges of `node` to `out`, splitting nodes above the limit along their named
// children (an explicit stack, not recursion, so nesting depth cannot overflow the thread stack).
void split_node_ranges(TSNode node, std::uint32_t text_len, const std::vector<std::uint32_t>& sums,
                       std::vector<ByteRange>& out);

std::vector<Chunk> chunk_ast(std::string_view file, std::string_view content, TSNode root,
                             const std::vector<Symbol>& symbols);

// Walks the tree of a Svelte file and appends the symbols and edges of its script blocks (each
// parsed with TypeScript when its start tag says lang="ts" or lang='ts', else JavaScript), with
// lines counted in the Svelte file. False when a script block's parse ran past `deadline` (what was
// appended is then incomplete).
bool parse_svelte(TSNode node, std::string_view path, std::string_view source, std::vector<Symbol>& symbols,
                  std::vector<RawEdge>& edges, ParseDeadline deadline = std::nullopt);

}  // namespace orvane::parsing
