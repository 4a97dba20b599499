// The syntax-aware chunker: cuts one file's text into chunks of about MAX_CHUNK_NWS non-whitespace
// characters, along syntax-node boundaries (`chunk_ast`) or whole lines (`chunk_lines`), and tags
// each chunk with the fqn of the innermost symbol whose lines contain it.
//
// Thread safety: pure functions over their arguments; no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/symbols.h"

namespace orvane::parsing {

// The version of the chunking rules, stored with every file's metadata; a change of the rules
// that changes the chunks of some file must raise it.
inline constexpr std::uint32_t CHUNKER_VERSION = 2;
// The chunk size limit, in non-whitespace characters (Unicode White_Space excluded).
inline constexpr std::uint32_t MAX_CHUNK_NWS = 1500;

struct Chunk {
  std::string file;
  std::string content;           // the exact bytes between the chunk's offsets, untrimmed
  LazyFqn symbol;                // fqn of the innermost enclosing symbol (symbols.h)
  std::uint32_t start_line = 0;  // 1-based line of the first byte
  std::uint32_t end_line = 0;    // 1-based line of the last byte (inclusive)

  bool operator==(const Chunk&) const = default;
};

// Half-open byte range [first, second).
using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

// True for a code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Entry i: the number of non-whitespace characters before offset i (length + 1 entries). Offsets
// inside a multi-byte character hold the count before that character, so any offset is safe to
// subtract. A malformed byte counts as one non-whitespace character.
std::vector<std::uint32_t> nonws_prefix_sums(std::string_view content);

// 0, then i + 1 for every line feed at offset i.
std::vector<std::uint32_t> line_starts(std::string_view content);

std::vector<Chunk> build_chunks(std::string_view file, std::string_view content,
                                const std::vector<std::uint32_t>& starts,
                                const std::vector<ByteRange>& ranges, const std::vector<Symbol>& symbols);

// chunk_ast (the syntax-tree entry point) and split_node_ranges take tree-sitter nodes: they are
// declared in the internal syntax.h.

std::vector<Chunk> chunk_lines(std::string_view file, std::string_view content,
                               const std::vector<Symbol>& symbols);

}  // namespace orvane::parsing
