// Chat-model wire format figures, each beside nlohmann::json on the same bytes in the same run
// (and the bounded reader of request bodies beside nlohmann's unchecked parse):
//   reading a ~200 KB reply of each provider (our strict record reader against nlohmann's parse
//   into a tree), and writing a ~100 KB request of each provider (our writer from the records
//   against nlohmann's dump of the same request held as a tree).
// Usage: llm_bench [--reps N]   (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/google.h"
#include "llm/json.h"
#include "llm/openai.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::llm::Json;

// Returns the fastest of the runs, not the mean, since a preempted run can only add time. With
// reps below 1 the loop never runs and the result stays at 1e30, so callers must pass at least 1.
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

// Source-like text with quotes, escapes and some non-ASCII, as replies and tool results carry.
std::string code_text(std::size_t bytes, unsigned seed) {
  // The quotes, tabs, newlines and the three-byte dash in these lines make both readers and
  // writers take their escape and UTF-8 paths, not just copy plain ASCII.
  static const char* kLines[] = {
      "fn handle(req: &Request) -> Result<Response, Error> {\n",
      "    let path = req.uri().path(); // \"/api/query\"\n",
      "    if path.starts_with(\"/mcp\") { return route(req); }\t\n",
      "    log::info!(\"served {} — {}\", path, elapsed_ms);\n",
      "}\n",
  };
  std::string out;
  unsigned x = seed;
  while (out.size() < bytes) {
    // Unsigned arithmetic wraps, so the same seed gives the same text on every run. The line is
    // picked from the upper bits because the lowest bits of such a generator repeat after a short
    // cycle.
    x = x * 1664525u + 1013904223u;
    out += kLines[(x >> 16) % 5];
  }
  // The loop stops at or past the size, so this only ever shortens, and it may cut the dash (E2 80
  // 94) in the middle. After E2 80, the next line drops 80 and the one after drops E2. A complete
  // dash at the very end goes too, so the result can be up to three bytes short. A partial
  // character would make dump() throw.
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Each round adds a text part and a call part until their dumped sizes reach the target. The
// envelope is not counted, so the body ends up a little larger than asked.
std::string gemini_reply(std::size_t target) {
  Json parts = Json::array();
  std::size_t size = 0;
  unsigned seed = 1;
  while (size < target) {
    Json text{{"text", code_text(4000, seed++)}};
    // Members of a braced list are evaluated left to right, so the id reads the seed before the
    // query advances it: the first round uses seed 1 for the text, then "call-2" and seed 2 for
    // the call.
    Json call{{"functionCall",
               {{"name", "search_code"},
                {"id", "call-" + std::to_string(seed)},
                {"args", {{"query", code_text(300, seed++)}, {"limit", 10}, {"paths", {"src/a", "src/b"}}}}}},
              {"thoughtSignature", std::string(200, 'Q')}};
    size += text.dump().size() + call.dump().size();
    parts.push_back(std::move(text));
    parts.push_back(std::move(call));
  }
  Json reply{
      {"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}}},
      {"usageMetadata",
       {{"promptTokenCount", 51234}, {"candidatesTokenCount", 812}, {"cachedContentTokenCount", 40960}}},
      {"modelVersion", "gemini-bench"}};
  return reply.dump();
}

// The tool calls fill about half of the target and the message content the other half. The content
// is measured before escaping, so the finished body is larger than the target.
std::string openai_reply(std::size_t target) {
  Json calls = Json::array();
  std::size_t size = 0;
  unsigned seed = 7;
  while (size < target / 2) {
    Json args{{"query", code_text(2000, seed++)}, {"limit", 10}};
    // The arguments travel as a string holding JSON, so the code in them is escaped twice: a quote
    // becomes \" in args.dump() and \\\" in the reply.
    Json call{{"id", "call_" + std::to_string(seed)},
              {"type", "function"},
              {"function", {{"name", "search_code"}, {"arguments", args.dump()}}}};
    size += call.dump().size();
    calls.push_back(std::move(call));
  }
  Json reply{
      {"id", "chatcmpl-bench"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", code_text(target / 2, 99)}, {"tool_calls", calls}}},
         {"finish_reason", "tool_calls"}}}},
      {"usage",
       {{"prompt_tokens", 51234},
        {"completion_tokens", 812},
        {"prompt_tokens_details", {{"cached_tokens", 40960}}}}}};
  return reply.dump();
}

// Builds one user message, then pairs of a tool call and its result. For 100 KB, each round counts
// about 6,300 bytes, so 17 rounds give 35 messages.
std::vector<orvane::llm::ChatMessage> history(std::size_t target) {
  using namespace orvane::llm;
  std::vector<ChatMessage> h{ChatMessage::user("Find where queries are routed.")};
  std::size_t size = 0;
  unsigned seed = 3;
  while (size < target) {
    MessagePart call{"search_code", "call-" + std::to_string(seed), std::string(200, 'Q'),
                     Json{{"query", "route " + std::to_string(seed)}, {"limit", 10}}};
    std::string result = code_text(6000, seed++);
    // The size has to be read before the result is moved into the message below. The 300 is a flat
    // allowance for the call, so the total is an estimate.
    size += result.size() + 300;
    h.push_back(ChatMessage::assistant_tool_calls({call}));
    h.push_back(ChatMessage::tool_results({{"search_code", std::move(result), call.call_id}}));
  }
  return h;
}

std::vector<orvane::llm::ToolDefinition> tools() {
  return {
      {"search_code", "Search the repository.",
       Json::parse(
           R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})")}};
}

// Times come in seconds and MB means a million bytes. For 200,000 bytes at 0.5 ms against 1 ms, it
// prints 400 MB/s, 200 MB/s and a ratio of 50%; below 100% ours is faster.
void report(const char* what, std::size_t bytes, double ours, double base) {
  std::printf("%s (%zu bytes): %.3f ms (%.0f MB/s) | baseline nlohmann: %.3f ms (%.0f MB/s) | ratio %.0f%%\n",
              what, bytes, ours * 1e3, bytes / ours / 1e6, base * 1e3, bytes / base / 1e6,
              100.0 * ours / base);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 50;
  // Arguments are read in pairs, so a trailing --reps without a value is ignored and an unknown
  // pair is skipped. A value that is not a number gives 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  using namespace orvane::llm;

  {
    const std::string body = gemini_reply(200 * 1024);
    // Adding to the sink and testing it after the report uses each result, so the optimizer has no
    // ground to drop the parsing.
    std::size_t sink = 0;
    // The parsed reply is destroyed inside the lambda, as the baseline's tree is, so both times
    // include freeing the memory.
    const double ours = best_seconds(reps, [&] {
      auto r = read_gemini_response(body);
      // A rejected body ends the program, otherwise an early error return would show up as a very
      // fast read.
      if (!r) std::abort();
      sink += r->candidates->front().content->parts.size();
    });
    const double base = best_seconds(reps, [&] { sink += nlohmann::json::parse(body).size(); });
    report("read Gemini reply", body.size(), ours, base);
    if (sink == 0) std::puts("");
  }
  {
    const std::string body = openai_reply(200 * 1024);
    std::size_t sink = 0;
    const double ours = best_seconds(reps, [&] {
      auto r = parse_chat_response(body);
      if (!r) std::abort();
      sink += r->choices->size();
    });
    const double base = best_seconds(reps, [&] { sink += nlohmann::json::parse(body).size(); });
    report("read OpenAI-style reply", body.size(), ours, base);
    if (sink == 0) std::puts("");
  }
  // Request bodies from outside: the bounded reader (depth, number range and NUL checks) against
  // nlohmann's unchecked parse of the same bytes, for an MCP tool call and a large body.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{200 * 1024}}) {
    // dump() supplies the quotes and escapes of the text, so the raw pieces around it must not add
    // their own. The added 120 bytes give the small case some text too.
    const std::string body =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"codebase-retrieval",)"
        R"("arguments":{"information_request":)" +
        Json(code_text(bytes + 120, 3)).dump() +
        R"(,"workspace_full_path":"/home/u/src/app","filter_lang":["rust","ts"]}}})";
    // One small parse is very short, so it is repeated more often: 10,000 times with the default
    // of 50.
    const int n = bytes == 0 ? reps * 200 : reps;
    std::size_t sink = 0;
    const double ours = best_seconds(n, [&] {
      auto r = parse_bounded_json<Json>(body);
      if (!r) std::abort();
      sink += r->size();
    });
    const double base = best_seconds(n, [&] { sink += Json::parse(body).size(); });
    report(bytes == 0 ? "read MCP tool call body" : "read 200 KB request body", body.size(), ours, base);
    if (sink == 0) std::puts("");
  }
  const auto h = history(100 * 1024);
  {
    GeminiRequest req;
    req.system_instruction.parts.push_back({GeminiPart::Text{"You rank code."}});
    // The conversion from the history happens once, outside the timed lambdas, so only the writing
    // of a finished request is measured.
    req.contents = gemini_contents_from_history(h);
    req.generation_config.temperature = 0.0f;
    req.tools = std::vector<GeminiTool>{GeminiTool{tools()}};
    req.tool_config = ToolConfig{"AUTO"};
    const std::string written = write_gemini_request(req);
    // Parsing our own output gives the baseline the same content to write.
    const Json tree = Json::parse(written);
    // A difference in bytes, such as member order or number form, only prints a note, and the
    // timing goes on.
    if (tree.dump() != written) std::fprintf(stderr, "note: nlohmann's dump differs from ours\n");
    std::size_t sink = 0;
    const double ours = best_seconds(reps, [&] { sink += write_gemini_request(req).size(); });
    const double base = best_seconds(reps, [&] { sink += tree.dump().size(); });
    report("write Gemini request", written.size(), ours, base);
    if (sink == 0) std::puts("");
  }
  {
    OpenAIChatRequest req;
    req.model = "gpt-bench";
    req.messages = openai_messages_from_history("You rank code.", h);
    // The tool list is optional and starts out empty, so it must hold a vector before the loop can
    // push through it.
    req.tools.emplace();
    for (const auto& t : tools()) req.tools->push_back({"function", t});
    req.reasoning = "low";
    const std::string written = write_openai_request(req);
    const Json tree = Json::parse(written);
    if (tree.dump() != written) std::fprintf(stderr, "note: nlohmann's dump differs from ours\n");
    std::size_t sink = 0;
    const double ours = best_seconds(reps, [&] { sink += write_openai_request(req).size(); });
    const double base = best_seconds(reps, [&] { sink += tree.dump().size(); });
    report("write OpenAI-style request", written.size(), ours, base);
    if (sink == 0) std::puts("");
  }
  return 0;
}
