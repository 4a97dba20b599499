// The chat-model clients: one plain completion or one tool-calling exchange with Google Gemini or
// an OpenAI-style chat-completions API, and the key rotation that the reranker calls.
//
//   auto client = llm_client_from_config(settings.llm);          // none without keys
//   auto reply = co_await complete_rotating(*client, system, user, 0.0f,
//                                           supports_structured_output(*client));
//   auto turn = co_await complete_with_tools_rotating(*client, cache_key, system, history, tools,
//                                                     0.0f, /*force_tool=*/false);
//
// Errors carry an outermost message and, for transport failures, the HTTP layer's error (without
// URL or curl detail) as their cause. No message, cause or log line holds an API key.
//
// Public headers of src/llm: this one, client.h (`LlmClient`), types.h (the tool-calling
// conversation types) and json.h (the wire formats' JSON reader and writer); other folders include
// this header only. google.h, openai.h (the providers' wire formats) and transport.h are internal;
// test_util.h is for tests.
//
// Thread safety: every function may run in any number of tasks at once; a call runs in the
// caller's task, and abandoning it abandons the request in flight. Copies of an `LlmClient` may be
// used from any task at once; the conversation types are plain values, and a JSON reader or writer
// belongs to one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "llm/client.h"
#include "llm/json.h"
#include "llm/types.h"
#include "platform/platform.h"

namespace orvane::llm {

// One HTTP request with one key; never retries. "unsupported LLM provider: {}" for a provider
// other than "google" and "openai", without a request.
platform::Task<Result<std::string>> llm_complete(std::string_view system, std::string_view user,
                                                 std::string_view api_key, const LlmClient& client,
                                                 float temperature, bool json_mode);

// One tool-calling exchange with one key; never retries. "unsupported LLM provider for
// tool-calling: {}" for an unknown provider, without a request.
platform::Task<Result<ToolTurn>> llm_complete_with_tools(const std::optional<std::string>& cache_key,
                                                         std::string_view system,
                                                         const std::vector<ChatMessage>& history,
                                                         const std::vector<ToolDefinition>& tools,
                                                         std::string_view api_key, const LlmClient& client,
                                                         float temperature, bool force_tool);

// An error text as it may reach a log line, a skip reason or a trace: every value after "key="
// (up to a blank, "&", a line end or the end; a quoted value up to its closing quote) becomes
// "[redacted]".
std::string redact_key_values(std::string_view text);

// The outermost message holds "429" and one of "Too Many Requests", "RESOURCE_EXHAUSTED", "rate",
// "quota" (case-sensitive substrings).
bool is_rate_limit_error(const Error& error);

// Every key once from the client's next start key, a 2-second pause, then once more every key
// whose first answer was not a rate limit. The first success wins; else the last error.
platform::Task<Result<std::string>> complete_rotating(const LlmClient& client, std::string_view system,
                                                      std::string_view user, float temperature,
                                                      bool json_mode);

platform::Task<Result<ToolTurn>> complete_with_tools_rotating(const LlmClient& client,
                                                              const std::optional<std::string>& cache_key,
                                                              std::string_view system,
                                                              const std::vector<ChatMessage>& history,
                                                              const std::vector<ToolDefinition>& tools,
                                                              float temperature, bool force_tool);

}  // namespace orvane::llm
