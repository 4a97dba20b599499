// The OpenAI-style chat-completions wire format and the OpenAI-style branches of plain completion
// and tool calling. The API key travels only in the `Authorization` header; the URL that is logged
// carries no user information and no query.
//
// Thread safety: plain values and stateless functions.
#pragma once

#include <cstdint>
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

// ---- Request records (written) ----

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // compact JSON text of the arguments
};

struct ToolCallMessage {
  std::string id;
  std::string type;
  ToolCallFunction function;
};

// One chat message; its form decides which members are written.
struct OpenAIMessage {
  enum class Form { kPlain, kAssistantToolTurn, kToolResult };
  Form form = Form::kPlain;
  std::string role;
  std::optional<std::string> content;       // plain and tool result: always set; tool turn: null
  std::vector<ToolCallMessage> tool_calls;  // tool turn only
  std::string tool_call_id;                 // tool result only
};

struct OpenAITool {
  std::string type;
  ToolDefinition function;
};

struct OpenAIChatRequest {
  std::string model;
  std::vector<OpenAIMessage> messages;
  float temperature = 0.0f;
  bool stream = false;
  std::optional<std::string> response_format;  // ResponseFormat.type
  std::optional<std::vector<OpenAITool>> tools;
  std::optional<std::string> tool_choice;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> reasoning;  // ReasoningConfig.effort
};

std::string write_openai_request(const OpenAIChatRequest& request);

// ---- Reply records (read) ----

struct ChoiceMessage {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallMessage>> tool_calls;
};

struct Choice {
  ChoiceMessage message;
};

struct PromptTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
};

struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<PromptTokensDetails> prompt_tokens_details;
};

struct OpenAIError {
  std::string message;
};

struct ChatResponse {
  std::optional<std::vector<Choice>> choices;
  std::optional<OpenAIError> error;
  std::optional<Usage> usage;
};

// The reader's message with line and column on failure.
Result<ChatResponse> parse_chat_response(std::string_view body);

// The "openai cache metrics" event; nothing without usage.
void log_openai_cache_metrics(const std::optional<Usage>& usage);

// The chat-completions URL for an optional base URL.
std::string openai_chat_url(const std::optional<std::string>& base_url);

// The system text to send: in JSON mode, unless either text mentions "json" in any letter case,
// the system text followed by "\nRespond in JSON.".
std::string ensure_json_instruction(bool json_mode, std::string_view system, std::string_view user);

// "required", "auto" or none, from the force flag, the base URL and `openai_force_tool_use`.
std::optional<std::string> openai_tool_choice(bool force_tool, const LlmClient& client);

// The messages of a tool-calling request: the system message, then the converted history.
std::vector<OpenAIMessage> openai_messages_from_history(std::string_view system,
                                                        const std::vector<ChatMessage>& history);

// ---- Branches (one HTTP request each, no retry) ----

platform::Task<Result<std::string>> openai_complete(std::string_view system, std::string_view user,
                                                    std::string_view api_key, const LlmClient& client,
                                                    float temperature, bool json_mode);

platform::Task<Result<ToolTurn>> openai_complete_with_tools(const std::optional<std::string>& cache_key,
                                                            std::string_view system,
                                                            const std::vector<ChatMessage>& history,
                                                            const std::vector<ToolDefinition>& tools,
                                                            std::string_view api_key, const LlmClient& client,
                                                            float temperature, bool force_tool);

}  // namespace orvane::llm
