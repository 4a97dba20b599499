/*
 * Turns the query, the chunks and the loop's progress into the text the model reads, and measures
 * how large the conversation has grown. Four texts are constants handed out as views; the others
 * are assembled per call around a query the caller has already quoted. `agentic_entry` renders one
 * chunk, and `first_user_message` joins such entries between the query line and a closing
 * reminder. `history_bytes` walks the messages without changing them, so its sum can be compared
 * with `HISTORY_BYTE_CAP` at any point. No state is kept between calls.
 */
#include "query/reranker/agentic_prompts.h"

#include <fmt/format.h>

#include "query/reranker/candidates.h"

namespace orvane::query {

namespace {

constexpr std::string_view kAgentPrompt =
    "You are a code search relevance agent. You are given a query and numbered code chunks with "
    "metadata. Your ONLY job is to select relevant chunks via tools. NEVER answer the query. NEVER "
    "explain or summarize.\n"
    "YOUR FIRST RESPONSE MUST BE a call to the `add_chunks` tool. No exceptions. No text. Call "
    "`add_chunks` immediately.\n"
    "WORKFLOW \u2014 strict alternating cadence:\n"
    "1. Call add_chunks ONCE with ALL relevant initial chunks (most relevant first). OMIT "
    "irrelevant chunks.\n"
    "2. Call query to search for RELATED code that is NOT in the initial chunks (callers, callees, "
    "dependencies, implementations, tests, types). You MUST do this at least once to cover the full "
    "blast radius.\n"
    "3. Call add_chunks ONCE with ONLY the chunks from those query results that are DIRECTLY "
    "relevant to the ORIGINAL user query (shown at the top). Do NOT add chunks just because they "
    "appeared in query results \u2014 most results will be tangential. Be highly selective.\n"
    "4. Repeat steps 2-3 with a DIFFERENT query string each time.\n"
    "The pattern is always: add_chunks \u2192 query \u2192 add_chunks \u2192 query \u2192 ...\n"
    "You CANNOT call add_chunks twice in a row. After each add_chunks you MUST either call query or "
    "stop.\n"
    "CRITICAL: Each add_chunks call is FINAL for that set of chunks. Include EVERY relevant chunk in "
    "that single call. You will NOT get another chance to add from the same set.\n"
    "IMPORTANT: The initial chunks are only a starting point. They rarely cover the full picture. "
    "You MUST use query to find related code: callers of key functions, type definitions, trait "
    "implementations, sibling modules, test files, configuration, and anything else needed to fully "
    "understand the query topic. Stopping after just the initial chunks gives an incomplete "
    "answer.\n"
    "RELEVANCE FILTER: Every chunk you add MUST directly help answer the ORIGINAL user query. Query "
    "results often contain tangentially related code \u2014 do NOT blindly add all results. Ask "
    "yourself: \"Does this chunk contain information the user needs to answer their query?\" If "
    "not, skip it.\n"
    "RULES:\n"
    "- For each chunk, you MUST specify either `lines` (to prune to specific line ranges) or "
    "`keep: \"all\"` (to keep the entire chunk). Never omit both.\n"
    "- LINE PRECISION IS MANDATORY: Default to using `lines` to select ONLY the specific line ranges "
    "that answer the query. `keep: \"all\"` is ONLY for chunks where literally EVERY line is "
    "relevant (rare \u2014 typically only for short chunks <20 lines). For most chunks, only a "
    "portion matters \u2014 use `lines: [[start, end], ...]` with the absolute line numbers shown in "
    "the chunk. Adding entire large chunks wastes your character budget and dilutes the results "
    "with irrelevant code.\n"
    "- You have a limited query budget and a character budget for total added content.\n"
    "- Each query MUST use a different information_request string. Repeating the same query is not "
    "allowed.\n"
    "- You may respond with ONLY the text \"[DONE]\" (nothing else) ONLY after you have called query "
    "at least once and are confident the results fully cover the query topic.";

// Sent as the last user message of the extra turn. That turn handles its first `add_chunks` and
// runs no search, which is why the text forbids `query`.
constexpr std::string_view kHarvest =
    "Search budget is spent and no more queries are allowed. Call add_chunks NOW with every "
    "relevant chunk from the results so far. This is your final action \u2014 do not call query.";

// Follows an `add_chunks` turn as long as no query has counted. It offers no way to finish, unlike
// `kNextQuery`, which is used once a query has counted and permits "[DONE]".
constexpr std::string_view kFirstQuery =
    "<system-reminder>\n"
    "You MUST call `query` now. The initial chunks alone do NOT cover the full blast radius. Search "
    "for related code: callers, callees, type definitions, implementations, tests, or sibling "
    "modules relevant to the query. Use a specific information_request string describing what you "
    "need.\n"
    "</system-reminder>";

constexpr std::string_view kNextQuery =
    "<system-reminder>\n"
    "Call `query` to search for more related context (use a NEW information_request string "
    "different from previous queries). If you are confident the results fully cover the query "
    "topic, respond with ONLY the text \"[DONE]\".\n"
    "</system-reminder>";

// Tests for overflow before adding, because an unsigned sum would wrap to a small number and make
// a huge history look short. `UINT64_MAX - b` cannot underflow. With `a` = UINT64_MAX - 3 and `b`
// = 5, `a` exceeds UINT64_MAX - 5 and the result is UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// These four views point at constants with static storage, so they stay valid for the whole run
// and callers need not copy them.
std::string_view agent_prompt() { return kAgentPrompt; }
std::string_view harvest_message() { return kHarvest; }
std::string_view first_query_reminder() { return kFirstQuery; }
std::string_view next_query_reminder() { return kNextQuery; }

// The query goes in exactly as given. Callers pass it JSON-quoted, which turns a line break inside
// the query into an escape and keeps the reminder at four lines.
std::string add_chunks_reminder(std::string_view quoted_query) {
  std::string out =
      "<system-reminder>\n"
      "You MUST call `add_chunks` now. ONLY add chunks that are DIRECTLY relevant to the ORIGINAL "
      "query: ";
  out += quoted_query;
  out +=
      "\nDo NOT add all query results \u2014 most will be tangential. Be highly selective. Use "
      "`lines` to prune chunks to relevant ranges. `keep: \"all\"` only for short chunks where "
      "every line matters.\n"
      "</system-reminder>";
  return out;
}

std::string agentic_entry(std::size_t i, const CandidateHit& hit,
                          const std::vector<std::optional<CallerCounts>>& caller_counts,
                          const std::vector<std::optional<std::string>>& content_overrides) {
  // `i` is both the number the model must send back as `chunk_index` and the position handed to
  // the lookups of caller counts and replaced content, so it must be the chunk's place in the full
  // list. A second candidate without counts or a symbol gives "[1] score=0.25 | b.rs:7-9 (no
  // symbol)" and then its content.
  return fmt::format("[{}] {} | {}:{}-{} ({})\n{}", i, candidate_meta(i, hit, caller_counts), hit.file,
                     hit.line_start, hit.line_end, hit.name ? *hit.name : std::string("no symbol"),
                     candidate_content(i, hit, content_overrides, PROMPT_LINE_LIMIT));
}

// An empty candidate list still yields a complete message: the query line, the "Chunks:" heading
// and the reminder, 210 bytes besides the quoted query.
std::string first_user_message(std::string_view quoted_query, const std::vector<CandidateHit>& candidates,
                               const std::vector<std::optional<std::string>>& content_overrides,
                               const std::vector<std::optional<CallerCounts>>& caller_counts) {
  std::string out = "Query: ";
  out += quoted_query;
  out += "\n\nChunks:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The separator goes before each entry except the first, so the last entry runs straight into
    // the blank line that opens the reminder.
    if (i > 0) out += "\n---\n";
    out += agentic_entry(i, candidates[i], caller_counts, content_overrides);
  }
  out +=
      "\n\n<system-reminder>\n"
      "You MUST call `add_chunks` now to select ALL relevant chunks from the list above (most "
      "relevant first). Do NOT respond with text. Use the add_chunks tool.\n"
      "</system-reminder>";
  return out;
}

// Recomputes the sum from the whole history on each call and serialises every call's arguments
// again, so the cost grows with the conversation. Only the running total saturates; the small sums
// inside the loops are ordinary additions.
std::uint64_t history_bytes(const std::vector<llm::ChatMessage>& history) {
  std::uint64_t total = 0;
  for (const llm::ChatMessage& m : history) {
    if (const auto* u = std::get_if<llm::ChatMessage::User>(&m.value)) {
      total = add_saturating(total, u->text.size());
    } else if (const auto* a = std::get_if<llm::ChatMessage::AssistantToolCalls>(&m.value)) {
      for (const llm::MessagePart& p : a->calls) {
        // A `query` call with {"information_request":"x"} adds 5 for the name, 27 for the compact
        // arguments and the flat 50, which makes 82.
        total = add_saturating(total, p.name.size() + llm::write_json(p.args).size() + 50);
      }
    } else {
      // `std::get` throws if the message holds another alternative, so a new kind of message needs
      // its own branch above. A reply with empty text still adds its name and 50: 60 for
      // `add_chunks`.
      for (const llm::ToolReply& r : std::get<llm::ChatMessage::ToolResults>(m.value).replies) {
        total = add_saturating(total, r.name.size() + r.result.size() + 50);
      }
    }
  }
  return total;
}

}  // namespace orvane::query
