/*
 * Ranks all candidates with one model request. `llm_rerank` builds a system prompt and a user
 * message, awaits the answer and hands it to `parse_rerank_response`, adding the request text to
 * the outcome. A single `structured` flag, taken from the client, selects the prompt wording, the
 * request mode and the parser's form, and these three must agree. If the request fails, the
 * candidates keep their given order.
 */
#include "query/reranker/single_shot.h"

#include <chrono>

#include "base/base.h"
#include "llm/llm.h"
#include "query/reranker/candidates.h"
#include "query/reranker/parse.h"

namespace orvane::query {

// The prompt parts are joined without separators, so the space at the end of this one is needed to
// keep it apart from the next sentence.
const std::string_view RANKER_PROMPT =
    "You are a code search relevance ranker. Given a query and numbered code chunks with metadata "
    "(relevance score, callers count, callees count, flow membership), your job is to rank the "
    "chunks by relevance to the query. OMIT chunks that are not relevant to the query. Higher "
    "score, more callers, and flow membership indicate higher structural importance. When both "
    "source code and documentation chunks are relevant to the query, prefer source code over "
    "documentation because code is the source of truth. Documentation can be outdated or "
    "inaccurate, but the code always reflects actual behavior. Each code line is prefixed with its "
    "absolute line number (\"123: code\"). ";

// Used by both forms. The parser reads `chunk_index` and `lines` but not `keep`: leaving out
// `lines` is what keeps a chunk whole. It also takes bare indices, which this text does not offer.
const std::string_view ELEMENT_RULE =
    "Each element MUST be an object identified by `chunk_index` (the chunk index), in ONE of two "
    "forms: to narrow a large chunk to the relevant parts, use {\"chunk_index\": <index>, "
    "\"lines\": [[start, end], ...]} where `lines` are absolute line-number ranges to keep from "
    "that chunk; to keep an entire chunk (small chunks, or chunks that are wholly relevant), use "
    "{\"chunk_index\": <index>, \"keep\": \"full\"}. Only include chunks that are actually "
    "relevant to the query.";

// The key named here must stay the one the parser looks up.
const std::string_view STRUCTURED_FORM_FIRST =
    "Respond with a single JSON object with exactly one key, `ranked_indices`, whose value is a "
    "JSON array of objects ordered from most relevant to least relevant. ";

const std::string_view STRUCTURED_FORM_SECOND =
    " Output only the JSON object \u2014 no prose, no code fences.";

// The tags must match the parser's constants letter for letter, or the array between them is not
// found.
const std::string_view TAGGED_FORM_FIRST =
    "Your output MUST contain a pair of XML tags called ranked_indices. Between the opening "
    "<ranked_indices> tag and the closing </ranked_indices> tag, place a JSON array of objects, "
    "ordered from most relevant to least relevant. ";

const std::string_view TAGGED_FORM_SECOND =
    " Do not include any other text between the tags, only the JSON array.";

// Repeats the output form after the chunks, at the very end of the user message.
const std::string_view STRUCTURED_CLOSING =
    "Now rank the chunks by relevance. Respond with a JSON object {\"ranked_indices\": [ ... ]} "
    "whose array holds objects \u2014 {\"chunk_index\":index,\"lines\":[[start,end]]} to narrow, "
    "or {\"chunk_index\":index,\"keep\":\"full\"} to keep the whole chunk \u2014 from most to "
    "least relevant.";

const std::string_view TAGGED_CLOSING =
    "Now rank the chunks by relevance. Write the opening tag <ranked_indices>, then a JSON array "
    "of objects \u2014 {\"chunk_index\":index,\"lines\":[[start,end]]} to narrow, or "
    "{\"chunk_index\":index,\"keep\":\"full\"} to keep the whole chunk \u2014 from most to least "
    "relevant, then the closing tag </ranked_indices>.";

namespace {

constexpr std::string_view kTarget = "orvaned::query::reranker";

}  // namespace

// The shared element rule sits between two parts that depend on the form. Structured, the sizes
// add up as 664 + 159 + 458 + 58 = 1339 bytes.
std::string rerank_system_prompt(bool structured) {
  std::string out(RANKER_PROMPT);
  out += structured ? STRUCTURED_FORM_FIRST : TAGGED_FORM_FIRST;
  out += ELEMENT_RULE;
  out += structured ? STRUCTURED_FORM_SECOND : TAGGED_FORM_SECOND;
  return out;
}

// Each entry is numbered with its position in `candidates`, and that number is what the parser
// later takes as an index, so both must get the same vector in the same order.
std::string rerank_user_message(std::string_view query, const std::vector<CandidateHit>& candidates,
                                const std::vector<std::optional<std::string>>& content_overrides,
                                const std::vector<std::optional<CallerCounts>>& caller_counts,
                                bool structured) {
  // Quoting as JSON escapes quotes inside the query, so its end stays clear.
  std::string out = "Query: " + json_quote(query) + "\n\nChunks:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += "\n---\n";
    out += candidate_entry(i, candidates[i], caller_counts, content_overrides);
  }
  out += "\n\n";
  out += structured ? STRUCTURED_CLOSING : TAGGED_CLOSING;
  return out;
}

// The query, candidates and other arguments are held by reference across the await, so the caller
// must keep them alive until the task is done.
platform::Task<RerankOutcome> llm_rerank(std::string_view query, const std::vector<CandidateHit>& candidates,
                                         const std::vector<std::optional<std::string>>& content_overrides,
                                         const std::vector<std::optional<CallerCounts>>& caller_counts,
                                         std::uint32_t min_prune_lines,
                                         const std::optional<llm::LlmClient>& client) {
  const std::size_t n = candidates.size();
  // Checked before the empty case, so a missing client is reported even without candidates.
  // `fallback_used` stays false, as no request was tried.
  if (!client) {
    RerankOutcome out = identity_outcome(n);
    out.skip_reason = "no LLM API key configured";
    co_return out;
  }
  if (n == 0) co_return RerankOutcome{};
  const bool structured = llm::supports_structured_output(*client);
  const std::string system = rerank_system_prompt(structured);
  const std::string user =
      rerank_user_message(query, candidates, content_overrides, caller_counts, structured);
  // Put together before the call so that a failed request can be shown in the outcome too.
  std::string raw_request = "[System]\n" + system + "\n\n[User]\n" + user;

  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await llm::complete_rotating(*client, system, user, 0.0f, structured);
  // Covers the whole rotation, with its retries and pauses, on a clock that does not jump when the
  // system time is set.
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  if (!answer) {
    // The outermost message only: causes may hold transport details.
    const std::string error = llm::redact_key_values(answer.error().text());
    // The log and the skip reason below share the redacted text.
    log::warn(kTarget, "LLM rerank call failed, using fallback order", {{"error", error}});
    RerankOutcome out = identity_outcome(n);
    out.raw_request = std::move(raw_request);
    out.skip_reason = "LLM request failed: " + error;
    out.elapsed_ms = elapsed_ms;
    out.fallback_used = true;
    co_return out;
  }
  // This may itself be an identity order with a skip reason, when the answer came but could not be
  // read.
  RerankOutcome out = parse_rerank_response(*answer, candidates, min_prune_lines, elapsed_ms, structured);
  out.raw_request = std::move(raw_request);
  co_return out;
}

}  // namespace orvane::query
