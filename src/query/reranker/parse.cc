/*
 * Turns a ranking model's raw text into candidate indices and, in step with them, the line ranges
 * to keep. `structured` picks how the text is reduced to one JSON array; from there both forms
 * share one loop over the elements. Failures before that loop leave through `fail`, while an empty
 * array is a valid answer that ranks nothing.
 */
#include "query/reranker/parse.h"

#include "base/base.h"
#include "llm/llm.h"
#include "query/reranker/candidates.h"

namespace orvane::query {

namespace {

constexpr std::string_view kTarget = "orvaned::query::reranker";
constexpr std::string_view kOpenTag = "<ranked_indices>";
constexpr std::string_view kCloseTag = "</ranked_indices>";

// Exactly one JSON value, only JSON white space around it.
std::optional<llm::Json> read_one_value(std::string_view text) {
  llm::JsonReader r(text);
  llm::Json v;
  if (r.value(v) && r.finish()) return v;
  return std::nullopt;
}

// The array text of the tagged form (step 1 and 2 of finding the array).
std::string tagged_array_text(std::string_view answer) {
  // The first opening tag pairs with the first closing tag after it, so later blocks are ignored.
  // Without a full pair the whole answer goes on to the fence check.
  if (const auto open = answer.find(kOpenTag); open != std::string_view::npos) {
    const std::size_t from = open + kOpenTag.size();
    if (const auto close = answer.find(kCloseTag, from); close != std::string_view::npos) {
      return std::string(text::trim_unicode(answer.substr(from, close - from)));
    }
  }
  const std::string_view trimmed = text::trim_unicode(answer);
  if (trimmed.size() >= 3 && trimmed.starts_with("```")) {
    std::string kept;
    bool first = true;
    for (std::string_view line : split_lines(trimmed)) {
      if (line.starts_with("```")) continue;
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    return std::string(text::trim_unicode(kept));
  }
  return std::string(trimmed);
}

// `warning` goes to the log and `reason` to the outcome; both keep the untrimmed answer.
RerankOutcome fail(std::string_view answer, std::size_t n, std::uint64_t elapsed_ms, std::string_view warning,
                   std::string reason) {
  log::warn(kTarget, warning, {{"raw", answer}});
  RerankOutcome out = identity_outcome(n);
  out.raw_response = std::string(answer);
  out.skip_reason = std::move(reason);
  out.elapsed_ms = elapsed_ms;
  out.fallback_used = true;
  return out;
}

}  // namespace

RerankOutcome parse_rerank_response(std::string_view answer, const std::vector<CandidateHit>& candidates,
                                    std::uint32_t min_prune_lines, std::uint64_t elapsed_ms,
                                    bool structured) {
  const std::size_t n = candidates.size();
  llm::Json array;
  if (structured) {
    auto v = read_one_value(text::trim_unicode(answer));
    if (!v || !v->is_object()) {
      return fail(answer, n, elapsed_ms, "failed to parse structured rerank response as a JSON object",
                  "failed to parse structured response");
    }
    auto it = v->find("ranked_indices");
    if (it == v->end() || !it->is_array()) {
      return fail(answer, n, elapsed_ms, "structured rerank response missing `ranked_indices` array",
                  "structured response missing ranked_indices");
    }
    array = std::move(*it);
  } else {
    auto v = read_one_value(tagged_array_text(answer));
    if (!v || !v->is_array()) {
      return fail(answer, n, elapsed_ms, "failed to parse rerank response as JSON array",
                  "failed to parse LLM response");
    }
    array = std::move(*v);
  }

  RerankOutcome out;
  out.raw_response = std::string(answer);
  out.elapsed_ms = elapsed_ms;
  for (const llm::Json& element : array) {
    std::optional<std::uint64_t> index;
    const llm::Json* lines = nullptr;
    if (element.is_number_unsigned()) {
      index = element.get<std::uint64_t>();
    } else if (element.is_object()) {
      const llm::Json* id = nullptr;
      // A present `chunk_index` decides even when its type is wrong: with the string "2" there and
      // 0 in `i`, the element is dropped, not read as 0.
      if (auto c = element.find("chunk_index"); c != element.end()) {
        id = &*c;
      } else if (auto i = element.find("i"); i != element.end()) {
        id = &*i;
      }
      if (id != nullptr && id->is_number_unsigned()) index = id->get<std::uint64_t>();
      if (auto l = element.find("lines"); l != element.end() && l->is_array()) lines = &*l;
    }
    // With 3 candidates a 7 stops here, before it could index past the end. Repeats are kept: [2,
    // 2] gives the order 2, 2.
    if (!index || *index >= n) continue;
    const CandidateHit& hit = candidates[*index];
    // The difference of the line numbers, not their count: 10 to 25 gives 15. A reversed pair
    // gives 0 instead of wrapping round.
    const std::uint32_t span = hit.line_end >= hit.line_start ? hit.line_end - hit.line_start : 0;
    std::optional<std::vector<LineRange>> ranges;
    if (lines != nullptr && !lines->empty() && span >= min_prune_lines) {
      const std::vector<llm::Json> pairs(lines->begin(), lines->end());
      ranges = extract_line_ranges(pairs, hit.line_start, hit.line_end);
    }
    // Both vectors grow together: entry k of `ranges` belongs to entry k of `order`.
    out.order.push_back(static_cast<std::size_t>(*index));
    out.ranges.push_back(std::move(ranges));
  }
  return out;
}

}  // namespace orvane::query
