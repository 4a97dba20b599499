// The reranker's own work, each figure beside a plain copy of the same bytes in the same run:
//   merge_adjacent_hits on 90 hits (beside copying the 90 hits), parse_rerank_response of a
//   30-element answer (beside copying the answer), the single-shot and agentic prompt builds for 30
//   candidates of 100 lines (beside copying the built prompt), and the agentic loop per turn with
//   an in-memory search: its own work with an in-process model that answers at once, and whole
//   turns against the zero-latency loopback chat fake (both beside copying each turn's request
//   bytes).
// Usage: rerank_bench [--reps N]   (default 200; the loop runs N/20 times, at least 3)
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "llm/llm.h"
#include "query/reranker/agentic.h"
#include "query/reranker/agentic_prompts.h"
#include "query/reranker/candidates.h"
#include "query/reranker/merge.h"
#include "query/reranker/parse.h"
#include "query/reranker/single_shot.h"
#include "tests/fakes/fake_openai.h"

namespace {

using namespace orvane;
using namespace orvane::query;
using Clock = std::chrono::steady_clock;
using fakes::FakeOpenAI;

// Each timed body adds a size taken from its result here, and main's exit status reads the total,
// so the compiler cannot drop the measured work as unused.
std::size_t sink = 0;

// Returns the shortest of `reps` runs, since a slow run mostly shows interference from the
// machine. With `reps` below 1 nothing runs and the 1e30 start value comes back, so callers pass
// at least 1.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Both times come in as seconds and are scaled to microseconds for print alone; the ratio uses the
// unscaled values. 0.00005 against 0.000002 prints 50.0 us, 2.00 us and 25x.
void report(const char* what, std::size_t bytes, double ours, double copy) {
  std::printf("%-44s %9.1f us | plain copy of %zu bytes: %8.2f us | ratio %.0fx\n", what, ours * 1e6, bytes,
              copy * 1e6, ours / copy);
}

// Joins `count` lines with no newline after the last. `first` shows up only in numbered text,
// while the value names restart at 0 on each call: first 12, count 2 and numbered gives lines
// starting "12: " and "13: " that define value_0 and value_1.
std::string code_lines(std::uint32_t first, std::uint32_t count, bool numbered) {
  std::string s;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) s += '\n';
    if (numbered) s += std::to_string(first + i) + ": ";
    s += "    let value_" + std::to_string(i) + " = compute(\"arg\", " + std::to_string(i * 7) + ")?;";
  }
  return s;
}

// 30 files with three hits each: two that touch and one apart, every tenth one duplicated.
std::vector<CandidateHit> ninety_hits() {
  std::vector<CandidateHit> out;
  for (int f = 0; f < 30; ++f) {
    const std::string file = "src/module_" + std::to_string(f) + ".rs";
    const std::uint32_t starts[] = {10, 31, 90};
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t s = starts[k];
      // Hits are numbered f * 3 + k. Hit 10 is f 3, k 1, so its start moves from 31 to 10 and it
      // covers the same 10-29 as hit 9. Where k is 0, as for hit 30, the start is 10 already and
      // nothing changes.
      const bool dup = (f * 3 + k) % 10 == 0;
      out.push_back({.file = file,
                     .content = code_lines(s, 20, false),
                     .name = "symbol_" + std::to_string(f * 3 + k),
                     .line_start = dup ? starts[0] : s,
                     .line_end = (dup ? starts[0] : s) + 19,
                     .score = 0.3f + 0.007f * static_cast<float>((f * 37 + k * 11) % 90)});
    }
  }
  return out;
}

// Feeds only the byte figure in the report; it has no part in the timing. A hit without a name
// adds nothing for it.
std::size_t bytes_of(const std::vector<CandidateHit>& hits) {
  std::size_t n = 0;
  for (const auto& h : hits) n += h.file.size() + h.content.size() + (h.name ? h.name->size() : 0) + 16;
  return n;
}

// Passes a task's result out through a pointer, because a coroutine spawned as detached has nobody
// to hand its value to. `out` must outlive the coroutine, and using an optional spares T a default
// constructor.
template <class T>
platform::Task<void> store_into(platform::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
template <class T>
T run(platform::Task<T> task) {
  // The context is declared with `out` in this frame and run() returns only when the work is
  // finished, so the pointer given to store_into stays valid throughout. The task must complete
  // with a value, since `out` is dereferenced without a check.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_into(std::move(task), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Answers every search at once with 30 hits of 20 lines, and every read from memory.
class MemoryEngine : public AgentEngine {
 public:
  // The request is part of each path, so two different queries never return the same file. The
  // scripts count on exactly 30 hits per search when they work out chunk indexes.
  platform::Task<Result<std::vector<CandidateHit>>> search(std::string request) override {
    std::vector<CandidateHit> hits;
    for (int i = 0; i < 30; ++i) {
      hits.push_back({.file = "src/" + request + "_" + std::to_string(i) + ".rs",
                      .content = code_lines(1, 20, false),
                      .name = "found_" + std::to_string(i),
                      .line_start = 1,
                      .line_end = 20,
                      .score = 0.5f});
    }
    co_return hits;
  }
  platform::Task<std::optional<std::string>> read_lines(std::string, std::uint32_t s,
                                                        std::uint32_t e) override {
    // The range includes both ends: 12 to 14 gives three lines. `e` must not be below `s`, as the
    // unsigned subtraction would wrap.
    co_return code_lines(s, e - s + 1, true);
  }
  std::string slice(std::string_view text, std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return std::string(text);
  }
};

// The loop's script: add, then nine rounds of query and add (19 turns; the last add ends it).
void script(FakeOpenAI& fake, std::size_t n) {
  auto add = [&](std::size_t index) {
    fake.push({200, FakeOpenAI::tool_calls_reply({{"a" + std::to_string(index), "add_chunks",
                                                   R"({"chunks":[{"chunk_index":)" + std::to_string(index) +
                                                       R"(,"lines":[[12,14]]}]})"}})});
  };
  add(0);
  for (int q = 0; q < 9; ++q) {
    fake.push({200, FakeOpenAI::tool_calls_reply(
                        {{"q" + std::to_string(q), "query",
                          R"({"information_request":"topic)" + std::to_string(q) + R"("})"}})});
    // Picks the first hit of the search just made, on the footing that each search appends its 30
    // hits to the candidates. With n = 30 the added indexes are 0, then 30, 60 and so on up to
    // 270: ten in all.
    add(n + 30 * static_cast<std::size_t>(q));
  }
}

// The same script as in-process model turns, answered at once.
ToolCaller memory_model(std::size_t n) {
  // The turns and the position sit behind shared pointers, so copies of the returned caller
  // continue one sequence.
  auto turns = std::make_shared<std::vector<llm::ToolTurn>>();
  auto add = [&](std::size_t index) {
    llm::MessagePart p{"add_chunks", "a" + std::to_string(index), std::nullopt,
                       llm::Json::parse(R"({"chunks":[{"chunk_index":)" + std::to_string(index) +
                                        R"(,"lines":[[12,14]]}]})")};
    turns->push_back({llm::ToolTurn::ToolCalls{{p}}});
  };
  add(0);
  for (int q = 0; q < 9; ++q) {
    llm::MessagePart p{"query", "q" + std::to_string(q), std::nullopt,
                       llm::Json{{"information_request", "topic" + std::to_string(q)}}};
    turns->push_back({llm::ToolTurn::ToolCalls{{p}}});
    add(n + 30 * static_cast<std::size_t>(q));
  }
  // The position only moves forward and is not checked against the end, so one caller serves one
  // loop of at most 19 turns. A new loop needs a new memory_model.
  auto next = std::make_shared<std::size_t>(0);
  // The coroutine reaches its captures through the lambda object, so the caller must stay alive
  // until each task it returned has finished.
  return [turns, next](const llm::LlmClient&, const std::optional<std::string>&, std::string_view,
                       const std::vector<llm::ChatMessage>&, const std::vector<llm::ToolDefinition>&, float,
                       bool) -> platform::Task<Result<llm::ToolTurn>> { co_return (*turns)[(*next)++]; };
}

// The address comes from the running fake, which must therefore outlive any request made through
// this client.
llm::LlmClient client_for(const FakeOpenAI& fake) {
  config::LlmConfig c;
  c.provider = "openai";
  c.rerank_model = "bench";
  c.api_keys = {"sk-bench"};
  c.openai_base_url = fake.base_url() + "/v1";
  c.openai_force_tool_use = true;
  return *llm::llm_client_from_config(c);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 200;
  // Arguments are read in pairs, so a last `--reps` without a number is ignored. Text that is no
  // number becomes 0 in atoi and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  orvane::log::install(*orvane::log::Filter::parse("off"), false);

  {
    const std::vector<CandidateHit> hits = ninety_hits();
    const double merge = best_seconds(reps, [&] {
      // The input is copied inside the timed body because the merge gets a vector it may consume,
      // while `hits` must stay whole for the next run. The figure thus includes one plain copy.
      auto out = merge_adjacent_hits(std::vector<CandidateHit>(hits), 30);
      sink += out.size();
    });
    const double copy = best_seconds(reps, [&] {
      std::vector<CandidateHit> c(hits);
      sink += c.size();
    });
    report("merge_adjacent_hits, 90 hits -> 30", bytes_of(hits), merge, copy);
  }

  std::vector<CandidateHit> cands;
  std::vector<std::optional<std::string>> overrides;
  std::vector<std::optional<CallerCounts>> counts;
  for (std::uint32_t i = 0; i < 30; ++i) {
    const std::uint32_t s = 1 + 200 * i;
    cands.push_back({.file = "src/c" + std::to_string(i) + ".rs",
                     .content = code_lines(s, 100, false),
                     .name = "cand_" + std::to_string(i),
                     .line_start = s,
                     .line_end = s + 99,
                     .score = 0.5f});
    // `cands`, `overrides` and `counts` are matched by position, so each pass must push to all
    // three.
    overrides.push_back(code_lines(s, 100, true));
    counts.push_back(CallerCounts{i, i / 2});
  }

  {
    std::string answer = R"({"ranked_indices":[)";
    for (std::uint32_t i = 0; i < 30; ++i) {
      if (i > 0) answer += ',';
      const std::uint32_t s = 1 + 200 * i;
      // Every third element is a bare index and the rest carry two line ranges, so both forms get
      // parsed. For i = 1, s is 201 and the ranges are 211-221 and 241-246, inside that
      // candidate's 201-300.
      answer += i % 3 == 0 ? std::to_string(i)
                           : R"({"chunk_index":)" + std::to_string(i) + R"(,"lines":[[)" +
                                 std::to_string(s + 10) + "," + std::to_string(s + 20) + "],[" +
                                 std::to_string(s + 40) + "," + std::to_string(s + 45) + "]]}";
    }
    answer += "]}";
    const double parse = best_seconds(reps, [&] {
      auto o = parse_rerank_response(answer, cands, 16, 0, true);
      // All 30 indexes are distinct and in range; a shorter order would mean the figure timed
      // something else, so the run stops.
      if (o.order.size() != 30) std::abort();
      sink += o.order.size();
    });
    const double copy = best_seconds(reps, [&] {
      std::string c(answer);
      sink += c.size();
    });
    report("parse_rerank_response, 30 elements", answer.size(), parse, copy);
  }

  {
    std::string built;
    const double single = best_seconds(reps, [&] {
      // `built` keeps the last run's prompt, which the copy below then measures. The build must
      // therefore come before its copy, here and for the agentic message.
      built = rerank_system_prompt(true) + rerank_user_message("where is x?", cands, overrides, counts, true);
      sink += built.size();
    });
    const double copy = best_seconds(reps, [&] {
      std::string c(built);
      sink += c.size();
    });
    report("single-shot prompt, 30 candidates x 100 lines", built.size(), single, copy);
    const double agentic = best_seconds(reps, [&] {
      built = first_user_message(json_quote("where is x?"), cands, overrides, counts);
      sink += built.size();
    });
    const double copy2 = best_seconds(reps, [&] {
      std::string c(built);
      sink += c.size();
    });
    report("agentic first message, 30 candidates", built.size(), agentic, copy2);
  }

  {
    // The default of 200 gives 10 loops; anything under 80 gives 3.
    const int loops = std::max(3, reps / 20);
    auto engine = std::make_shared<MemoryEngine>();
    // Over the loopback chat fake: whole turns, HTTP and JSON included.
    double http_best = 1e30;
    std::vector<std::string> bodies;
    for (int i = 0; i < loops; ++i) {
      // A run uses up the scripted replies, so each one gets a fresh fake. Starting and scripting
      // it happens before the clock starts.
      FakeOpenAI fake;
      script(fake, cands.size());
      AgenticServices services{std::string("agentic-rerank-bench"), client_for(fake), engine, {}};
      const auto t0 = Clock::now();
      AgenticOutcome o = run(agentic_rerank("where is x?", cands, overrides, counts, services, 16, 9, 0));
      http_best = std::min(http_best, std::chrono::duration<double>(Clock::now() - t0).count());
      // The script makes ten adds of one chunk each, so any other count means the loop left the
      // script.
      if (o.order.size() != 10) std::abort();
      // Cleared on every pass so that only the last run's requests remain; otherwise the turn
      // count and byte totals would grow with `loops`.
      bodies.clear();
      for (const auto& r : fake.received()) bodies.push_back(r.body);
    }
    // The loop's own work: the same turns from an in-process model that answers at once.
    FakeOpenAI unused;
    // The in-process model ignores the client it is given, so this one only fills the field and is
    // built once, outside the timing.
    const llm::LlmClient client = client_for(unused);
    const double own_best = best_seconds(loops * 5, [&] {
      // The services are rebuilt in every run because the model's script is spent after one loop,
      // so this small setup is part of the measured time.
      AgenticServices services{std::string("agentic-rerank-bench"), client, engine,
                               memory_model(cands.size())};
      AgenticOutcome o = run(agentic_rerank("where is x?", cands, overrides, counts, services, 16, 9, 0));
      if (o.order.size() != 10) std::abort();
      sink += o.raw_response.size();
    });
    const std::size_t turns = bodies.size();
    std::size_t request_bytes = 0;
    for (const auto& b : bodies) request_bytes += b.size();
    // One run copies the bodies of all turns, which matches `own_best` and `http_best`, both times
    // for a whole loop. The ratios can therefore use the totals, and only the printed microseconds
    // are divided by the number of turns.
    const double copy = best_seconds(reps, [&] {
      for (const auto& b : bodies) {
        std::string c(b);
        sink += c.size();
      }
    });
    const double t = static_cast<double>(turns);
    std::printf(
        "agentic loop, own work per turn (%zu turns, in-process model) %7.1f us | plain copy of a turn's "
        "request bytes (avg %zu): %.2f us | ratio %.0fx\n",
        turns, own_best / t * 1e6, request_bytes / turns, copy / t * 1e6, own_best / copy);
    std::printf(
        "agentic loop, whole turn over the loopback chat fake     %7.1f us | ratio to the copy %.0fx\n",
        http_best / t * 1e6, http_best / copy);
  }
  return sink == 42 ? 1 : 0;
}
