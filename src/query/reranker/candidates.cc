/*
 * Renders candidates as prompt text and normalises the line ranges a model asks for. An entry is
 * built from a header by `candidate_meta` and a body by `candidate_content`, which cuts long text
 * through `truncate_middle` and `split_lines`. Caller counts and content overrides are optional
 * lists indexed like the candidates. `extract_line_ranges` works apart from these: it filters,
 * widens, clamps, sorts and merges, and each step relies on the one before it.
 */
#include "query/reranker/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/base.h"

namespace orvane::query {

namespace {

// "{:.2}" of a 32-bit float: fixed point with two digits; NaN as "NaN".
std::string two_digits(float v) {
  // fmt would write NaN in lower case, so the spelling is fixed here.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.2f}", v);
}

}  // namespace

std::string candidate_meta(std::size_t i, const CandidateHit& hit,
                           const std::vector<std::optional<CallerCounts>>& caller_counts) {
  // The list may be shorter than the candidates, so the bound is tested before the entry; an index
  // past its end and an absent entry both leave the caller part out.
  if (i < caller_counts.size() && caller_counts[i]) {
    return fmt::format("score={} callers={} files={}", two_digits(hit.score), caller_counts[i]->callers,
                       caller_counts[i]->caller_files);
  }
  return "score=" + two_digits(hit.score);
}

std::string candidate_content(std::size_t i, const CandidateHit& hit,
                              const std::vector<std::optional<std::string>>& content_overrides,
                              std::size_t line_limit) {
  // Presence alone decides: an override that holds an empty string still replaces the stored
  // content.
  if (i < content_overrides.size() && content_overrides[i]) {
    return truncate_middle(*content_overrides[i], line_limit);
  }
  return truncate_middle(hit.content, line_limit);
}

std::string candidate_entry(std::size_t i, const CandidateHit& hit,
                            const std::vector<std::optional<CallerCounts>>& caller_counts,
                            const std::vector<std::optional<std::string>>& content_overrides) {
  std::string out =
      fmt::format("[{}] {} | {}:{}-{} ({})\n", i, candidate_meta(i, hit, caller_counts), hit.file,
                  hit.line_start, hit.line_end, hit.name ? *hit.name : std::string("no symbol"));
  out += fmt::format("<content chunk-index=\"{}\">\n", i);
  out += candidate_content(i, hit, content_overrides, PROMPT_LINE_LIMIT);
  out += "\n</content>";
  return out;
}

// The returned views point into `text`, which must outlive them. Empty text gives no lines, while
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // An unterminated last line is taken as it stands, including a "\r" at its end.
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // `end > start` keeps an empty line from looking at the character before it, which for the
    // first line would lie outside the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string truncate_middle(std::string_view text, std::size_t max) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::size_t c = lines.size();
  // Returning the input itself keeps its "\r\n" endings and final newline; the cut form below is
  // rejoined with "\n" alone.
  if (c <= max) return std::string(text);
  const std::size_t h = max / 2;
  std::string out;
  for (std::size_t i = 0; i < h; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += fmt::format("\n... ({} lines truncated) ...\n", c - max);
  // `c - h` cannot wrap, because c > max >= h at this point.
  for (std::size_t i = c - h; i < c; ++i) {
    if (i > c - h) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::vector<LineRange>> extract_line_ranges(const std::vector<llm::Json>& pairs,
                                                          std::uint32_t chunk_start,
                                                          std::uint32_t chunk_end) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<LineRange> kept;
  for (const llm::Json& p : pairs) {
    if (!p.is_array() || p.size() != 2) continue;
    // Only non-negative integers pass, so -1 and 12.0 each rule out their whole pair.
    if (!p[0].is_number_unsigned() || !p[1].is_number_unsigned()) continue;
    const std::uint64_t s64 = p[0].get<std::uint64_t>();
    const std::uint64_t e64 = p[1].get<std::uint64_t>();
    // Narrowing would silently name other lines (4294967306 would become line 10).
    if (s64 > kMax || e64 > kMax) continue;
    const auto s = static_cast<std::uint32_t>(s64);
    const auto e = static_cast<std::uint32_t>(e64);
    if (s > e) continue;
    // Subtracting 2 from 0 or 1 would wrap to a huge line number, so the start stops at 0 before
    // it is raised to the chunk's start.
    std::uint32_t lo = s < 2 ? 0 : s - 2;
    lo = std::max(lo, chunk_start);
    std::uint32_t hi = e > kMax - 2 ? static_cast<std::uint32_t>(kMax) : e + 2;
    hi = std::min(hi, chunk_end);
    // Clamping turns a pair outside the chunk inside out: [1, 3] in chunk 10-40 gives lo = 10 and
    // hi = 5.
    if (lo > hi) continue;
    kept.push_back({lo, hi});
  }
  if (kept.empty()) return std::nullopt;
  // The merge below compares each range with the last merged one only, which works only when
  // starts ascend.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
  std::vector<LineRange> merged;
  for (const LineRange& r : kept) {
    // The + 1 also joins ranges that merely touch: 18-22 and 23-27 become 18-27. It is computed in
    // 64 bits because an end of 4294967295 would wrap to 0.
    if (!merged.empty() &&
        static_cast<std::uint64_t>(r.start) <= static_cast<std::uint64_t>(merged.back().end) + 1) {
      // A later range can end inside the earlier one, so the end must never move back.
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string json_quote(std::string_view query) {
  llm::JsonWriter w;
  w.string(query);
  return w.take();
}

std::vector<std::optional<std::vector<LineRange>>> fallback_ranges(std::size_t n) {
  return std::vector<std::optional<std::vector<LineRange>>>(n);
}

RerankOutcome identity_outcome(std::size_t n) {
  RerankOutcome out;
  out.order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.order.push_back(i);
  // `ranges` has to stay as long as `order`, one entry for each.
  out.ranges = fallback_ranges(n);
  return out;
}


}  // namespace orvane::query
