/*
 * Cuts source text into chunks bounded by their count of non-whitespace characters, along the
 * syntax tree or, without one, by lines. chunk_ast collects byte ranges from split_node_ranges,
 * sorts them and merges small neighbours; chunk_lines builds windows of whole lines. Both pass
 * their ranges to build_chunks_with, which adds line numbers and the enclosing symbol. The prefix
 * sums and line starts are computed once per file and shared by these steps, so they must come
 * from the same content as the ranges. Offsets are 32-bit bytes.
 */
#include "parsing/chunker.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/base.h"
#include "parsing/syntax.h"
#include "parsing/ts_handles.h"

namespace orvane::parsing {

namespace {

// Counts over the half-open range from a to b. An empty or reversed range gives 0, where the plain
// subtraction could wrap around.
inline std::uint32_t count(const std::vector<std::uint32_t>& sums, std::uint32_t a, std::uint32_t b) {
  return b > a ? sums[b] - sums[a] : 0;
}

// Length of the UTF-8 sequence at s[pos] and its code point; a malformed byte is one character
// (returned as U+FFFD, which is not whitespace).
inline std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
  // decode_utf8 moves next past what it read, so the difference is the length in bytes.
  std::size_t next = pos;
  cp = text::decode_utf8(s, next).value_or(U'\uFFFD');
  return next - pos;
}

}  // namespace

bool is_unicode_whitespace(char32_t cp) { return text::is_unicode_whitespace(cp); }

// Entry i is the number of non-whitespace characters that start before byte i, with one extra
// entry for the end. For the bytes of "a é" the result is 0, 1, 1, 1, 2: both bytes of the last
// letter hold the count before it, and only the end includes it.
std::vector<std::uint32_t> nonws_prefix_sums(std::string_view content) {
  std::vector<std::uint32_t> sums(content.size() + 1, 0);
  std::uint32_t running = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const auto b = static_cast<unsigned char>(content[pos]);
    if (b < 0x80) {
      sums[pos] = running;
      running += !(b == 0x20 || (b >= 0x09 && b <= 0x0D));
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_at(content, pos, cp);
    for (std::size_t k = 0; k < len; ++k) sums[pos + k] = running;
    running += !is_unicode_whitespace(cp);
    pos += len;
  }
  sums[content.size()] = running;
  return sums;
}

// A newline at the very end adds a start equal to the content size: "a\nb\n" gives 0, 2, 4. Empty
// content still has one line, at 0.
std::vector<std::uint32_t> line_starts(std::string_view content) {
  std::vector<std::uint32_t> starts;
  starts.push_back(0);
  const char* data = content.data();
  std::size_t pos = 0;
  while (pos < content.size()) {
    const void* hit = std::memchr(data + pos, '\n', content.size() - pos);
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
    starts.push_back(static_cast<std::uint32_t>(pos));
  }
  return starts;
}

namespace {

// The state of one node whose named children are being grouped (one level of the split).
struct SplitFrame {
  std::uint32_t s;
  std::uint32_t e;
  // End of the last child dealt with, at first the start of the node; text between children is
  // measured from here.
  std::uint32_t prev_end;
  bool group_open = false;
  std::uint32_t group_start = 0;
  std::uint32_t group_end = 0;
  std::uint32_t pending_child_end = 0;  // ce of the large child being split one level down
};

}  // namespace

// Appends ranges to out without sorting them. The descent uses its own stack instead of recursion,
// so a deeply nested tree cannot exhaust the call stack. The cursor and the stack must move
// together: one frame for each level the cursor has gone down.
void split_node_ranges(TSNode node, std::uint32_t text_len, const std::vector<std::uint32_t>& sums,
                       std::vector<ByteRange>& out) {
  auto bounds = [&](TSNode n) {
    const std::uint32_t s = ts_node_start_byte(n);
    const std::uint32_t e = std::min(ts_node_end_byte(n), text_len);
    return ByteRange{s, e};
  };

  // Steps 1-2 for one node; true when the node must be split along its children.
  auto needs_split = [&](TSNode n, ByteRange r) {
    if (r.first >= r.second) return false;
    // A node without named children cannot be divided further and is kept whole, even above the
    // limit.
    if (count(sums, r.first, r.second) <= MAX_CHUNK_NWS || ts_node_named_child_count(n) == 0) {
      out.push_back(r);
      return false;
    }
    return true;
  };

  const ByteRange root = bounds(node);
  if (!needs_split(node, root)) return;

  Cursor cursor(node);
  std::vector<SplitFrame> stack;
  stack.push_back(SplitFrame{root.first, root.second, root.first});
  bool at_child = cursor.first_child();

  auto finish = [&](SplitFrame& f) {
    if (f.group_open) {
      // Stretches the open group to the end of the node, so that closing punctuation stays with
      // the last children.
      out.emplace_back(f.group_start, std::max(f.group_end, f.e));
    } else if (f.prev_end < f.e) {
      out.emplace_back(f.prev_end, f.e);
    }
  };

  for (;;) {
    if (!at_child) {
      // The node of the top frame has no more children.
      finish(stack.back());
      stack.pop_back();
      if (stack.empty()) return;
      // Brings the cursor back to the large child whose frame was just popped; next_sibling then
      // goes on from there. The last frame returns before this, as there is no level above it.
      cursor.parent();
      SplitFrame& f = stack.back();
      f.prev_end = f.pending_child_end;
      at_child = cursor.next_sibling();
      continue;
    }
    TSNode child = cursor.node();
    // Punctuation and keywords do not move prev_end, so their bytes can still join the group that
    // opens next.
    if (!ts_node_is_named(child)) {
      at_child = cursor.next_sibling();
      continue;
    }
    SplitFrame& f = stack.back();
    const auto [cs, ce] = bounds(child);
    if (cs >= ce) {
      at_child = cursor.next_sibling();
      continue;
    }
    const std::uint32_t lead = std::min(f.prev_end, cs);
    if (count(sums, cs, ce) <= MAX_CHUNK_NWS) {
      if (!f.group_open) {
        f.group_open = true;
        f.group_start = lead;
        f.group_end = ce;
      } else if (count(sums, f.group_start, ce) <= MAX_CHUNK_NWS) {
        f.group_end = ce;
      } else {
        out.emplace_back(f.group_start, f.group_end);
        // Starts at the end of the old group and not at the child, which takes in the text between
        // them.
        f.group_start = f.group_end;
        f.group_end = ce;
      }
      f.prev_end = ce;
      at_child = cursor.next_sibling();
      continue;
    }
    // A large child.
    if (f.group_open) {
      out.emplace_back(f.group_start, f.group_end);
      f.group_open = false;
    } else if (f.prev_end < cs) {
      out.emplace_back(lead, cs);
    }
    if (ts_node_named_child_count(child) == 0) {
      out.emplace_back(cs, ce);
      f.prev_end = ce;
      at_child = cursor.next_sibling();
      continue;
    }
    // Must be stored before the push, because push_back may move the frames and leave f dangling.
    f.pending_child_end = ce;
    stack.push_back(SplitFrame{cs, ce, cs});
    at_child = cursor.first_child();
  }
}

namespace {

std::vector<Chunk> build_chunks_with(std::string_view file, std::string_view content,
                                     const std::vector<std::uint32_t>& starts,
                                     const std::vector<std::uint32_t>& sums,
                                     const std::vector<ByteRange>& ranges,
                                     const std::vector<Symbol>& symbols) {
  std::vector<Chunk> chunks;
  const auto len = static_cast<std::uint32_t>(content.size());
  // Shared by the symbol names of this file's chunks.
  const auto file_ref = std::make_shared<const std::string>(file);
  for (const auto& [a, b] : ranges) {
    const std::uint32_t start = std::min(a, len);
    const std::uint32_t end = std::min(b, len);
    // Besides dropping empty ranges, this guarantees that end is at least 1, so end - 1 below
    // cannot wrap.
    if (a >= end) continue;
    if (count(sums, start, end) == 0) continue;  // empty after trimming whitespace
    const auto first_line =
        static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), start) - starts.begin());
    const auto last_line =
        static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), end - 1) - starts.begin());
    const Symbol* best = nullptr;
    for (const Symbol& s : symbols) {
      if (s.line_start > first_line || s.line_end < last_line) continue;
      if (best == nullptr) {
        best = &s;
        continue;
      }
      const std::uint32_t span = s.line_end - s.line_start;
      const std::uint32_t best_span = best->line_end - best->line_start;
      if (span < best_span || (span == best_span && s.line_start > best->line_start)) best = &s;
    }
    Chunk chunk;
    chunk.file = std::string(file);
    chunk.content = std::string(content.substr(start, end - start));
    if (best != nullptr) {
      auto symbol_file = best->file == file ? file_ref : std::make_shared<const std::string>(best->file);
      chunk.symbol = LazyFqn(std::move(symbol_file), best->scope.child(best->name));
    }
    chunk.start_line = first_line;
    chunk.end_line = last_line;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace

// For callers that have ranges but no prefix sums. The starts have to be those of line_starts for
// this content.
std::vector<Chunk> build_chunks(std::string_view file, std::string_view content,
                                const std::vector<std::uint32_t>& starts,
                                const std::vector<ByteRange>& ranges, const std::vector<Symbol>& symbols) {
  return build_chunks_with(file, content, starts, nonws_prefix_sums(content), ranges, symbols);
}

std::vector<Chunk> chunk_ast(std::string_view file, std::string_view content, TSNode root,
                             const std::vector<Symbol>& symbols) {
  if (content.empty()) return {};
  const std::vector<std::uint32_t> sums = nonws_prefix_sums(content);
  const std::vector<std::uint32_t> starts = line_starts(content);
  const auto len = static_cast<std::uint32_t>(content.size());
  std::vector<ByteRange> ranges;
  split_node_ranges(root, len, sums, ranges);
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  if (ranges.empty()) return {};
  std::vector<ByteRange> merged;
  ByteRange current = ranges.front();
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto [ns, ne] = ranges[i];
    // Overlapping text goes to the earlier range: after 0-50, a range 40-80 becomes 50-80. One
    // that lies wholly inside becomes empty and is dropped later.
    if (ns < current.second) {
      merged.push_back(current);
      current = ByteRange{current.second, std::max(current.second, ne)};
    } else if (count(sums, current.first, ne) <= MAX_CHUNK_NWS) {
      current.second = ne;
    } else {
      merged.push_back(current);
      current = ByteRange{ns, ne};
    }
  }
  merged.push_back(current);
  return build_chunks_with(file, content, starts, sums, merged, symbols);
}

// A window closes after the line that takes it past the limit, and that line stays in it. With a
// limit of 100, lines of 60, 30 and 20 reach 110, so all three form one chunk and the next starts
// at the fourth.
std::vector<Chunk> chunk_lines(std::string_view file, std::string_view content,
                               const std::vector<Symbol>& symbols) {
  if (content.empty()) return {};
  const std::vector<std::uint32_t> sums = nonws_prefix_sums(content);
  const std::vector<std::uint32_t> starts = line_starts(content);
  const std::size_t n = starts.size();
  const auto len = static_cast<std::uint32_t>(content.size());
  std::vector<ByteRange> ranges;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    std::uint32_t end = len;
    std::size_t next_window = n;
    for (;;) {
      // Has to come before starts[j + 1] is read, since the last line has no successor.
      if (j == n - 1) {
        end = len;
        next_window = n;
        break;
      }
      const std::uint32_t next = starts[j + 1];
      if (j > i && count(sums, starts[i], next) > MAX_CHUNK_NWS) {
        end = next;
        next_window = j + 1;
        break;
      }
      ++j;
    }
    ranges.emplace_back(starts[i], end);
    // next_window is at least i + 1, so the loop always ends.
    i = next_window;
  }
  return build_chunks_with(file, content, starts, sums, ranges, symbols);
}

}  // namespace orvane::parsing
