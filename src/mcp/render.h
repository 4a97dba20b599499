// The text answer of the MCP tools: one headed block per hit, blocks of one file that overlap or
// touch merged, generated files last, and everything joined within a byte budget.
//
// Pure functions except for the file read of a merged block; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace orvane::mcp {

inline constexpr std::size_t MAX_TOOL_OUTPUT_BYTES = 47850;
inline constexpr std::size_t kMaxNoteNames = 30;
inline constexpr std::size_t kFirstLineCutBytes = 120;

struct ResultBlock {
  std::string header;
  std::string content;
  std::string file;
  std::vector<std::string> caller_names;
  std::vector<std::string> callee_names;
  std::optional<std::uint32_t> callers;
  std::optional<std::uint32_t> callees;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};

std::string format_caller_note(std::optional<std::uint32_t> count, const std::vector<std::string>& names);
std::string format_callee_note(std::optional<std::uint32_t> count, const std::vector<std::string>& names);

// "{file}#L{start}-{end}" followed by the callers and callees notes.
std::string block_header(const ResultBlock& block);

// A block whose header is built from its other fields.
ResultBlock make_block(std::string file, std::string content, std::uint32_t line_start,
                       std::uint32_t line_end, std::optional<std::uint32_t> callers = {},
                       std::vector<std::string> caller_names = {}, std::optional<std::uint32_t> callees = {},
                       std::vector<std::string> callee_names = {});

// Blocks of one file whose ranges overlap or touch become one, at the position of its first
// member. A merged block is re-read from its file through `reader` (the repository's, when given),
// its range then being the lines the file still has; otherwise, or when the read fails, its
// members' numbered lines are joined by line number.
std::vector<ResultBlock> merge_overlapping_blocks(std::vector<ResultBlock> blocks,
                                                  const platform::RepoFileReader* reader);
std::pair<std::vector<ResultBlock>, std::vector<ResultBlock>> partition_generated_blocks(
    std::vector<ResultBlock> blocks);
std::string render_blocks(std::vector<ResultBlock> blocks);

// The first `max_bytes` bytes of `text` or fewer, ending at a UTF-8 character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace orvane::mcp
