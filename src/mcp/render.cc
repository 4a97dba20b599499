#include "mcp/render.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "parsing/parsing.h"
#include "query/query.h"

namespace orvane::mcp {
namespace {

std::string format_note(std::string_view word, std::optional<std::uint32_t> count,
                        const std::vector<std::string>& names) {
  if (!count || *count == 0) return "";
  if (names.empty()) return " [" + std::string(word) + ":" + std::to_string(*count) + "]";
  const std::size_t shown = std::min(kMaxNoteNames, names.size());
  std::string joined;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  if (*count > shown) {
    return " [" + std::string(word) + ": " + joined + " +" + std::to_string(*count - shown) + " more]";
  }
  return " [" + std::string(word) + ": " + joined + "]";
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::optional<std::uint32_t> parse_line_number(std::string_view prefix) {
  while (!prefix.empty() && std::isspace(static_cast<unsigned char>(prefix.front()))) {
    prefix.remove_prefix(1);
  }
  while (!prefix.empty() && std::isspace(static_cast<unsigned char>(prefix.back()))) {
    prefix.remove_suffix(1);
  }
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  if (ec != std::errc() || ptr != prefix.data() + prefix.size()) return std::nullopt;
  return value;
}

std::string merge_contents(const std::vector<std::string>& contents) {
  std::map<std::uint32_t, std::string_view> kept;
  for (const std::string& c : contents) {
    for (std::string_view line : split_lines(c)) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto n = parse_line_number(line.substr(0, colon));
      if (!n) continue;
      kept.emplace(*n, line);
    }
  }
  std::string out;
  if (!kept.empty()) {
    for (const auto& [n, line] : kept) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) out += '\n';
    out += contents[i];
  }
  return out;
}

std::string file_key(std::string_view file) {
  std::string key(file);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

}  // namespace

std::string format_caller_note(std::optional<std::uint32_t> count, const std::vector<std::string>& names) {
  return format_note("callers", count, names);
}

std::string format_callee_note(std::optional<std::uint32_t> count, const std::vector<std::string>& names) {
  return format_note("calls", count, names);
}

std::string block_header(const ResultBlock& b) {
  return b.file + "#L" + std::to_string(b.line_start) + "-" + std::to_string(b.line_end) +
         format_caller_note(b.callers, b.caller_names) + format_callee_note(b.callees, b.callee_names);
}

ResultBlock make_block(std::string file, std::string content, std::uint32_t line_start,
                       std::uint32_t line_end, std::optional<std::uint32_t> callers,
                       std::vector<std::string> caller_names, std::optional<std::uint32_t> callees,
                       std::vector<std::string> callee_names) {
  ResultBlock b;
  b.file = std::move(file);
  b.content = std::move(content);
  b.line_start = line_start;
  b.line_end = line_end;
  b.callers = callers;
  b.caller_names = std::move(caller_names);
  b.callees = callees;
  b.callee_names = std::move(callee_names);
  b.header = block_header(b);
  return b;
}

std::vector<ResultBlock> merge_overlapping_blocks(std::vector<ResultBlock> blocks,
                                                  const platform::RepoFileReader* reader) {
  if (blocks.size() < 2) return blocks;
  struct Run {
    ResultBlock block;
    std::size_t position;
    std::vector<std::string> contents;
  };
  std::map<std::string, std::vector<std::size_t>> groups;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto [it, inserted] = groups.try_emplace(file_key(blocks[i].file));
    it->second.push_back(i);
  }
  std::vector<std::pair<std::size_t, ResultBlock>> out;
  for (auto& [key, members] : groups) {
    if (members.size() == 1) {
      out.emplace_back(members[0], std::move(blocks[members[0]]));
      continue;
    }
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return blocks[a].line_start < blocks[b].line_start;
    });
    std::vector<Run> runs;
    for (std::size_t idx : members) {
      ResultBlock& b = blocks[idx];
      if (!runs.empty() && static_cast<std::uint64_t>(b.line_start) <=
                               static_cast<std::uint64_t>(runs.back().block.line_end) + 1) {
        Run& r = runs.back();
        r.block.line_end = std::max(r.block.line_end, b.line_end);
        r.position = std::min(r.position, idx);
        if (b.callers && *b.callers > r.block.callers.value_or(0)) {
          r.block.callers = b.callers;
          r.block.caller_names = b.caller_names;
        }
        if (b.callees && *b.callees > r.block.callees.value_or(0)) {
          r.block.callees = b.callees;
          r.block.callee_names = b.callee_names;
        }
        r.contents.push_back(std::move(b.content));
      } else {
        Run r{b, idx, {}};
        r.contents.push_back(b.content);
        runs.push_back(std::move(r));
      }
    }
    for (Run& r : runs) {
      if (r.contents.size() >= 2) {
        Result<std::string> fresh = make_error("not re-read");
        if (reader != nullptr) {
          fresh = query::read_file_lines(*reader, r.block.file, r.block.line_start, r.block.line_end);
        }
        if (fresh) {
          // A file that has shrunk gives fewer lines: the header names the lines shown.
          const std::size_t lines =
              static_cast<std::size_t>(std::count(fresh->begin(), fresh->end(), '\n')) + 1;
          const std::uint32_t first = std::max<std::uint32_t>(r.block.line_start, 1);
          r.block.line_start = first;
          r.block.line_end = static_cast<std::uint32_t>(first + lines - 1);
          r.block.content = std::move(*fresh);
        } else {
          r.block.content = merge_contents(r.contents);
        }
      }
      r.block.header = block_header(r.block);
      out.emplace_back(r.position, std::move(r.block));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResultBlock> result;
  result.reserve(out.size());
  for (auto& [pos, b] : out) result.push_back(std::move(b));
  return result;
}

std::pair<std::vector<ResultBlock>, std::vector<ResultBlock>> partition_generated_blocks(
    std::vector<ResultBlock> blocks) {
  std::pair<std::vector<ResultBlock>, std::vector<ResultBlock>> out;
  for (ResultBlock& b : blocks) {
    if (parsing::is_generated_file(b.file)) {
      out.second.push_back(std::move(b));
    } else {
      out.first.push_back(std::move(b));
    }
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t k = max_bytes;
  // A continuation byte (10xxxxxx) at k means k is inside a character.
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return text.substr(0, k);
}

std::string render_blocks(std::vector<ResultBlock> blocks) {
  std::string out;
  std::size_t truncated = 0;
  bool shortening = false;
  const std::size_t total = blocks.size();
  for (const ResultBlock& b : blocks) {
    const std::string_view sep = out.empty() ? std::string_view() : std::string_view("\n\n");
    if (!shortening) {
      const std::size_t full = b.header.size() + 1 + b.content.size();
      if (out.size() + sep.size() + full <= MAX_TOOL_OUTPUT_BYTES) {
        out += sep;
        out += b.header;
        out += '\n';
        out += b.content;
        continue;
      }
      shortening = true;
    }
    std::string_view first = b.content;
    if (std::size_t nl = first.find('\n'); nl != std::string_view::npos) {
      first = first.substr(0, nl);
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    std::string first_line;
    if (first.size() > kFirstLineCutBytes) {
      first_line = std::string(cut_at_char_boundary(first, kFirstLineCutBytes)) + "\u2026";
    } else {
      first_line = std::string(first);
    }
    std::string short_form = b.header + "\n" + first_line;
    if (b.line_end > b.line_start) {
      short_form += "\n... (L" + std::to_string(static_cast<std::uint64_t>(b.line_start) + 1) + "-" +
                    std::to_string(b.line_end) + " elided, use Read)";
    }
    if (out.size() + sep.size() + short_form.size() <= MAX_TOOL_OUTPUT_BYTES) {
      out += sep;
      out += short_form;
    }
    ++truncated;
  }
  if (truncated > 0) {
    out += "\n\n---\n" + std::to_string(truncated) + " of " + std::to_string(total) +
           " results truncated to fit output size limit; use the Read tool with the line ranges "
           "above.";
  }
  return out;
}

}  // namespace orvane::mcp
