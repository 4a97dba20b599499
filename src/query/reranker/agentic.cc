/*
 * Reorders search candidates by letting a language model pick them through tool calls.
 * `agentic_rerank` seeds one `AgentState` with the candidates, then alternates model calls with
 * `handle_tool_call`, which runs searches that append hits to the results or records selections by
 * result index. Work moves in phases: a query opens one and add_chunks closes it, and budgets are
 * tested as it closes. The loop ends on a text reply, a budget, a cap or a failed model call, and
 * the recorded selections then become the final order, with the original order as fallback.
 */
#include "query/reranker/agentic.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/base.h"
#include "llm/llm.h"
#include "query/reranker/agentic_prompts.h"
#include "query/reranker/candidates.h"

namespace orvane::query {

namespace {

using llm::Json;

constexpr std::string_view kTarget = "orvaned::query::reranker";

constexpr std::string_view kChunksRequired =
    "Error: `chunks` is required and must be an array of {chunk_index, lines?} objects";
constexpr std::string_view kChunksEmpty =
    "Error: `chunks` array is empty \u2014 include at least one {chunk_index} object";
constexpr std::string_view kBadIndex = "Error: chunk_index is required and must be an integer";
constexpr std::string_view kAddedThisPhase =
    "Error: add_chunks already called this phase. Call query to search for more context, or stop.";
constexpr std::string_view kBudgetExhausted =
    "Error: query budget exhausted. Use add_chunks to select from existing results, or stop.";
constexpr std::string_view kRequestRequired = "Error: information_request is required";
constexpr std::string_view kAlreadyUsed =
    "Error: this exact query was already used. Try a different information_request.";
// Has no "Error:" prefix on purpose of the test in `handle_tool_call`: a search that finds nothing
// still counts against the query budget, while the error texts above do not.
constexpr std::string_view kNoResults = "No results found for this query.";

// Saturating addition, so a huge character count sticks at the 64-bit maximum instead of wrapping
// to a small number that would pass a budget check.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A JSON number holding a non-negative integer that fits 64 unsigned bits.
std::optional<std::uint64_t> index_of(const Json& v) {
  // Floating-point values fail both tests, so 3.0 is rejected just like -1. The second test serves
  // non-negative values that the JSON library stored as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint32_t span_of(const CandidateHit& h) {
  return h.line_end < h.line_start ? 0 : h.line_end - h.line_start;
}

// An error text fit for the model, the trace and the log: the outermost message, keys redacted.
std::string shown(const Error& e) { return llm::redact_key_values(e.text()); }

// "name(args), name(args)".
std::string describe_calls(const std::vector<llm::MessagePart>& calls) {
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ", ";
    out += calls[i].name;
    out += '(';
    out += llm::write_json(calls[i].args);
    out += ')';
  }
  return out;
}

// Used only when nothing was selected. `AgentDone` has no reason because the caller treats an
// empty selection by the agent as its answer, not as a fallback.
std::string_view skip_reason_for(StopReason reason) {
  switch (reason) {
    case StopReason::LlmError:
      return "agentic LLM request failed with no chunks selected";
    case StopReason::QueryBudget:
      return "agentic loop used its query budget without selecting chunks";
    case StopReason::ChunkCharBudget:
      return "agentic loop ended without selecting chunks";
    case StopReason::IterationCap:
      return "agentic loop hit its iteration ceiling without selecting chunks";
    case StopReason::ByteCap:
      return "agentic loop hit history byte cap with no chunks selected";
    case StopReason::AgentDone:
      break;
  }
  return "";
}

// Temperature 0 throughout.
platform::Task<Result<llm::ToolTurn>> call_model(const AgenticServices& services, std::string_view system,
                                                 const std::vector<llm::ChatMessage>& history,
                                                 const std::vector<llm::ToolDefinition>& tools, bool force) {
  // A callable supplied in the services takes the place of the real client call and receives the
  // same arguments.
  if (services.call_model)
    return services.call_model(services.client, services.cache_key, system, history, tools, 0.0f, force);
  return llm::complete_with_tools_rotating(services.client, services.cache_key, system, history, tools, 0.0f,
                                           force);
}

// Returns the text the model will see, whether hits or an error. Checks run from budget to missing
// request to repeated request, all before the engine is searched.
platform::Task<std::string> run_query_call(const llm::MessagePart& call, AgentState& state,
                                           AgentEngine& engine) {
  if (state.query_calls >= state.query_budget) co_return std::string(kBudgetExhausted);
  std::string request;
  if (call.args.is_object()) {
    auto it = call.args.find("information_request");
    if (it != call.args.end() && it->is_string()) request = it->get<std::string>();
  }
  if (request.empty()) co_return std::string(kRequestRequired);
  if (state.used_requests.contains(request)) co_return std::string(kAlreadyUsed);
  auto searching = engine.search(request);
  auto found = co_await std::move(searching);
  if (!found) co_return "Error: query failed: " + shown(found.error());
  if (found->empty()) co_return std::string(kNoResults);
  // New hits continue the numbering of the existing results: with 20 results already held, 5 hits
  // become chunks 20 to 24. The formatter gets this start so the indices shown to the model match
  // those add_chunks will accept.
  const std::size_t first = state.results.size();
  // `contents` and `results` must grow together, because index i in one describes index i in the
  // other.
  for (const CandidateHit& h : *found) {
    auto reading = engine.read_lines(h.file, h.line_start, h.line_end);
    state.contents.push_back(co_await std::move(reading));
    state.results.push_back(h);
  }
  // Recorded only after a search that returned hits, so a request that failed or found nothing may
  // be sent again word for word.
  state.used_requests.insert(std::move(request));
  co_return format_query_results(*found, first);
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::AgentDone:
      return "AgentDone";
    case StopReason::LlmError:
      return "LlmError";
    case StopReason::QueryBudget:
      return "QueryBudget";
    case StopReason::ChunkCharBudget:
      return "ChunkCharBudget";
    case StopReason::IterationCap:
      return "IterationCap";
    case StopReason::ByteCap:
      return "ByteCap";
  }
  // Reached only by a value outside the enumerators.
  return "IterationCap";
}

// At least one query is allowed, even when the caller passes 0 turns.
std::uint32_t query_budget_for(std::uint32_t max_turns) { return std::max<std::uint32_t>(max_turns, 1); }

// Limits model calls, not queries, so turns spent on errors count too. A budget of 2 gives 12 and
// a budget of 5 gives 20. Widening before the multiplication keeps a large 32-bit budget from
// wrapping.
std::uint64_t iteration_ceiling_for(std::uint32_t query_budget) {
  return std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(query_budget), 12);
}

// Handles each element on its own: a bad one adds an error line and the rest still go through. It
// appends to `state.selections` but leaves `accumulated_chars` alone, so the caller must add the
// returned count exactly once.
AddChunksReply handle_add_chunks(const Json& args, AgentState& state, const AgentEngine& engine) {
  const Json* chunks = nullptr;
  if (args.is_object()) {
    auto it = args.find("chunks");
    if (it != args.end() && it->is_array()) chunks = &*it;
  }
  if (chunks == nullptr) return {std::string(kChunksRequired), 0};
  if (chunks->empty()) return {std::string(kChunksEmpty), 0};

  std::string out;
  std::uint64_t total = 0;
  for (const Json& el : *chunks) {
    if (!out.empty()) out += '\n';
    std::optional<std::uint64_t> index;
    if (el.is_object()) {
      auto it = el.find("chunk_index");
      if (it != el.end()) index = index_of(*it);
    }
    if (!index) {
      out += kBadIndex;
      continue;
    }
    // The upper bound in the message is exclusive: with 20 results it reads 0..20 and the last
    // valid index is 19.
    if (*index >= state.results.size()) {
      out += fmt::format("Error: chunk_index {} out of range (0..{})", *index, state.results.size());
      continue;
    }
    const auto i = static_cast<std::size_t>(*index);
    // Also catches an index repeated within the same call, since earlier elements have already
    // been pushed to the selections.
    const bool taken = std::any_of(state.selections.begin(), state.selections.end(),
                                   [&](const RerankSelection& s) { return s.index == i; });
    if (taken) {
      out += fmt::format("Skipped: chunk {} already added", i);
      continue;
    }
    const CandidateHit& hit = state.results[i];
    std::optional<std::vector<LineRange>> ranges;
    auto lines = el.find("lines");
    // Line ranges are honoured only for chunks whose span reaches `min_prune_lines`. For shorter
    // chunks the request is ignored and the chunk is taken whole.
    if (lines != el.end() && lines->is_array() && !lines->empty() && span_of(hit) >= state.min_prune_lines) {
      ranges =
          extract_line_ranges(std::vector<Json>(lines->begin(), lines->end()), hit.line_start, hit.line_end);
    }
    // Cost of this chunk in bytes of text: the requested slices if the content is held, the whole
    // content if no ranges apply, or the hit's own text when no content is available, even if
    // ranges were given.
    std::uint64_t count = 0;
    const std::optional<std::string>* content = i < state.contents.size() ? &state.contents[i] : nullptr;
    if (content != nullptr && content->has_value()) {
      if (ranges) {
        for (const LineRange& r : *ranges) {
          count = add_sat(count, engine.slice(**content, hit.line_start, r.start, r.end).size());
        }
      } else {
        count = (*content)->size();
      }
    } else {
      count = hit.content.size();
    }
    state.selections.push_back(RerankSelection{i, std::move(ranges)});
    total = add_sat(total, count);
    out += fmt::format("OK: added chunk {} ({}:{}-{})", i, hit.file, hit.line_start, hit.line_end);
  }
  // Previews the total the caller is about to store. With 900 used, 300 added and a budget of
  // 1000, it reports 1200 used and 0 remaining; selections are not refused for exceeding the
  // budget.
  const std::uint64_t used = add_sat(state.accumulated_chars, total);
  const std::uint64_t remaining = state.char_budget > used ? state.char_budget - used : 0;
  out += fmt::format("\n--- {}/{} chunks selected, {}/{} chars used, {} remaining.", state.selections.size(),
                     state.results.size(), used, state.char_budget, remaining);
  return {std::move(out), total};
}

platform::Task<ToolCallResult> handle_tool_call(const llm::MessagePart& call, AgentState& state,
                                                AgentEngine& engine) {
  ToolCallResult r;
  r.reply.name = call.name;
  r.reply.call_id = call.call_id;
  if (call.name == "query") {
    // Reset before the query runs, so even a refused or failed query opens a new phase and permits
    // another add_chunks.
    state.added_this_phase = false;
    auto running = run_query_call(call, state, engine);
    r.reply.result = co_await std::move(running);
    // The text prefix is the only success signal from `run_query_call`, so error replies there
    // must keep starting with "Error:".
    if (!r.reply.result.starts_with("Error:")) {
      ++state.query_calls;
      state.results_pending = true;
    }
    co_return r;
  }
  if (call.name == "add_chunks") {
    if (state.added_this_phase) {
      r.reply.result = std::string(kAddedThisPhase);
      co_return r;
    }
    AddChunksReply added = handle_add_chunks(call.args, state, engine);
    state.accumulated_chars = add_sat(state.accumulated_chars, added.chars);
    // The phase closes after any add_chunks that gets this far, including one whose elements were
    // all rejected.
    state.added_this_phase = true;
    state.results_pending = false;
    r.reply.result = std::move(added.text);
    // A character budget of 0 means no limit. The query budget is tested here, not after a query,
    // so the agent can still select from its last search before the loop stops. If both are spent,
    // the character budget is reported.
    if (state.char_budget != 0 && state.accumulated_chars >= state.char_budget) {
      r.stop = StopReason::ChunkCharBudget;
    } else if (state.query_calls >= state.query_budget) {
      r.stop = StopReason::QueryBudget;
    }
    co_return r;
  }
  log::warn(kTarget, "agentic rerank: unknown tool call, skipping", {{"tool", call.name}});
  // An unknown tool still gets a reply carrying its call id, so the model sees an answer to the
  // call and can go on.
  r.reply.result = fmt::format("Error: unknown tool '{}'", call.name);
  co_return r;
}

// The reference parameters are not copied into the coroutine, so the caller must keep them alive
// until the task finishes. `services.engine` must be non-null whenever there are candidates.
platform::Task<AgenticOutcome> agentic_rerank(
    std::string_view query_view, const std::vector<CandidateHit>& candidates,
    const std::vector<std::optional<std::string>>& content_overrides,
    const std::vector<std::optional<CallerCounts>>& caller_counts, const AgenticServices& services,
    std::uint32_t min_prune_lines, std::uint32_t max_turns, std::uint32_t max_chunk_chars) {
  const std::string query(query_view);
  const std::size_t n = candidates.size();
  if (n == 0) co_return AgenticOutcome{};
  const auto started = std::chrono::steady_clock::now();

  AgentState state;
  state.results = candidates;
  state.contents = content_overrides;
  // Pads missing overrides with empty optionals, giving every candidate a slot before query hits
  // are appended.
  state.contents.resize(n);
  state.query_budget = query_budget_for(max_turns);
  state.char_budget = max_chunk_chars;
  state.min_prune_lines = min_prune_lines;
  const std::uint64_t ceiling = iteration_ceiling_for(state.query_budget);

  const std::string quoted = json_quote(query);
  const std::string first_message = first_user_message(quoted, candidates, content_overrides, caller_counts);
  const std::string system(agent_prompt());
  const std::vector<llm::ToolDefinition> tools = build_rerank_tools();
  std::vector<llm::ChatMessage> history{llm::ChatMessage::user(first_message)};
  AgentEngine& engine = *services.engine;

  std::string trace;
  // Default for the one exit that sets no reason, the ceiling test at the top of the loop.
  StopReason reason = StopReason::IterationCap;
  std::uint64_t iteration = 0;
  for (;;) {
    if (iteration >= ceiling) break;
    const std::uint64_t k = iteration++;
    // Skipped on the first pass, so the model is asked at least once however large the opening
    // message is.
    if (k > 0 && history_bytes(history) > HISTORY_BYTE_CAP) {
      log::info(kTarget, "agentic rerank: history byte cap reached, stopping", {{"iteration", k}});
      reason = StopReason::ByteCap;
      break;
    }
    // Off only when at least one query has counted and the current phase is closed by add_chunks.
    // A text reply ends the loop either way.
    const bool force = !(state.added_this_phase && state.query_calls > 0);
    auto calling = call_model(services, system, history, tools, force);
    auto turn = co_await std::move(calling);
    if (!turn) {
      const std::string error = shown(turn.error());
      log::warn(kTarget, "agentic rerank: LLM call failed", {{"iteration", k}, {"error", error}});
      trace += fmt::format("[Iter {}] ERROR: {}\n", k, error);
      reason = StopReason::LlmError;
      break;
    }
    if (turn->is_text()) {
      trace += fmt::format("[Iter {}] TEXT: {}\n", k, turn->text());
      reason = StopReason::AgentDone;
      break;
    }
    const std::vector<llm::MessagePart> calls = turn->calls();
    trace += fmt::format("[Iter {}] TOOL_CALLS: {}\n", k, describe_calls(calls));
    // The assistant's calls must enter the history before their results, the order tool-calling
    // chat APIs expect.
    history.push_back(llm::ChatMessage::assistant_tool_calls(calls));
    std::vector<llm::ToolReply> replies;
    std::optional<StopReason> stop;
    for (const llm::MessagePart& call : calls) {
      auto handling = handle_tool_call(call, state, engine);
      ToolCallResult handled = co_await std::move(handling);
      replies.push_back(std::move(handled.reply));
      // Later calls in this turn are neither run nor answered. The history is not sent again after
      // such a stop, because the final harvest below excludes both budget reasons.
      if (handled.stop) {
        stop = handled.stop;
        break;
      }
    }
    history.push_back(llm::ChatMessage::tool_results(std::move(replies)));
    if (stop) {
      log::info(kTarget, "agentic rerank: budget reached, stopping",
                {{"reason", stop_reason_name(*stop)},
                 {"accumulated_chars", state.accumulated_chars},
                 {"char_budget", state.char_budget},
                 {"query_calls", state.query_calls},
                 {"query_budget", state.query_budget}});
      reason = *stop;
      break;
    }
    // The next user message depends on the phase: an open one asks for a selection, a closed one
    // with no counted query asks for the first query, and otherwise the next query is suggested.
    if (!state.added_this_phase) {
      history.push_back(llm::ChatMessage::user(add_chunks_reminder(quoted)));
    } else if (state.query_calls >= state.query_budget) {
      reason = StopReason::QueryBudget;
      break;
    } else if (state.query_calls == 0) {
      history.push_back(llm::ChatMessage::user(std::string(first_query_reminder())));
    } else {
      history.push_back(llm::ChatMessage::user(std::string(next_query_reminder())));
    }
  }

  // A cap can cut the loop off between a counted query and the selection from it. One extra model
  // call gives the agent a chance to pick from those results; if it fails, earlier selections
  // stand and `reason` is unchanged.
  if (state.results_pending && (reason == StopReason::IterationCap || reason == StopReason::ByteCap)) {
    history.push_back(llm::ChatMessage::user(std::string(harvest_message())));
    auto calling = call_model(services, system, history, tools, /*force=*/true);
    auto turn = co_await std::move(calling);
    if (!turn) {
      trace += fmt::format("[Final harvest] ERROR: {}\n", shown(turn.error()));
    } else if (turn->is_text()) {
      trace += fmt::format("[Final harvest] TEXT: {}\n", turn->text());
    } else {
      trace += fmt::format("[Final harvest] TOOL_CALLS: {}\n", describe_calls(turn->calls()));
      for (const llm::MessagePart& call : turn->calls()) {
        // Only the first add_chunks call is considered. Queries are ignored, since no further turn
        // would follow to use their hits.
        if (call.name != "add_chunks") continue;
        if (!state.added_this_phase) {
          AddChunksReply added = handle_add_chunks(call.args, state, engine);
          state.accumulated_chars = add_sat(state.accumulated_chars, added.chars);
          state.added_this_phase = true;
        }
        break;
      }
    }
  }

  AgenticOutcome out;
  if (state.selections.empty()) {
    // An agent that finishes by itself with no picks yields an empty order. Any other ending
    // without picks falls back to the original order of the `n` input candidates, leaving out hits
    // added by queries.
    if (reason != StopReason::AgentDone) {
      // Assigns the whole base part of the outcome, so it must come before the fallback fields and
      // the timing are set.
      static_cast<RerankOutcome&>(out) = identity_outcome(n);
      out.fallback_used = true;
      out.skip_reason = std::string(skip_reason_for(reason));
    }
  } else {
    // Keeps the order in which the agent picked, with `order` and `ranges` parallel. An index is
    // used once, the first occurrence winning.
    std::vector<bool> kept(state.results.size(), false);
    for (RerankSelection& s : state.selections) {
      if (s.index >= state.results.size() || kept[s.index]) continue;
      kept[s.index] = true;
      out.order.push_back(s.index);
      out.ranges.push_back(std::move(s.ranges));
    }
  }
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  // Holds just the opening request. Later model replies and call errors are in the trace, which
  // becomes `raw_response`.
  out.raw_request = "[System]\n" + system + "\n\n[User]\n" + first_message;
  out.raw_response = std::move(trace);
  // The indices in `order` refer to this extended list, which may be longer than the caller's
  // candidates, so it is returned along with its contents.
  out.results = std::move(state.results);
  out.contents = std::move(state.contents);
  co_return out;
}

}  // namespace orvane::query
