// The Google Gemini `generateContent` wire format and the Gemini branches of plain completion and
// tool calling.
//
// The request mixes two styles: its top level and the generation config are snake_case
// ("system_instruction", "response_mime_type"), every other member camelCase ("functionCall",
// "thoughtSignature"). The API key travels in the `x-goog-api-key` header, never in the URL.
//
// Thread safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "llm/client.h"
#include "llm/json.h"
#include "llm/types.h"
#include "platform/platform.h"

namespace orvane::llm {

// ---- Request records (written) ----

// Read from replies and written back in later requests: "name", "id" (null when absent), "args".
struct FunctionCallPart {
  std::string name;
  std::optional<std::string> id;
  Json args;  // null when the reply had none
};

// "name", "id" (left out when absent), "response".
struct FunctionResponsePart {
  std::string name;
  std::optional<std::string> id;
  Json response;
};

struct GeminiPart {
  struct Text {
    std::string text;
  };
  struct Call {
    FunctionCallPart call;
    std::optional<std::string> thought_signature;
  };
  struct Response {
    FunctionResponsePart response;
  };
  std::variant<Text, Call, Response> value;
};

struct GeminiContent {
  std::string role;
  std::vector<GeminiPart> parts;
};

struct SystemInstruction {
  std::vector<GeminiPart> parts;
};

struct GenerationConfig {
  float temperature = 0.0f;
  std::optional<std::string> response_mime_type;
};

struct GeminiTool {
  std::vector<ToolDefinition> function_declarations;
};

struct ToolConfig {
  std::string mode;  // functionCallingConfig.mode: "ANY" or "AUTO"
};

struct GeminiRequest {
  SystemInstruction system_instruction;
  std::vector<GeminiContent> contents;
  GenerationConfig generation_config;
  std::optional<std::vector<GeminiTool>> tools;
  std::optional<ToolConfig> tool_config;
};

// The compact JSON body.
std::string write_gemini_request(const GeminiRequest& request);

// ---- Reply records (read) ----

struct ResponsePart {
  std::optional<std::string> text;
  std::optional<FunctionCallPart> function_call;
  std::optional<std::string> thought_signature;
};

struct CandidateContent {
  std::vector<ResponsePart> parts;  // absent and null read as empty
};

struct Candidate {
  std::optional<CandidateContent> content;
};

struct UsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> cached_content_token_count;
};

struct GeminiError {
  std::string message;
};

struct GeminiResponse {
  std::optional<std::vector<Candidate>> candidates;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<GeminiError> error;
};

// The strict reader alone: the reader's message with line and column on failure.
Result<GeminiResponse> read_gemini_response(std::string_view body);

// Read a reply; on failure warn "Gemini response parse failed" (or "Gemini tool-call response
// parse failed") with `body_preview`, and fail with "failed to parse Gemini response JSON", whose
// cause is the reader's message.
Result<GeminiResponse> parse_gemini_response(std::string_view body);
Result<GeminiResponse> parse_gemini_tool_response(std::string_view body);

// The "gemini cache metrics" event; nothing without usage.
void log_gemini_cache_metrics(const std::optional<UsageMetadata>& usage);

// One content per history entry, in order (nothing merged, added or dropped).
std::vector<GeminiContent> gemini_contents_from_history(const std::vector<ChatMessage>& history);

// The generateContent URL for `model`, or an error for a model name that cannot be one path
// segment ("/", "?", "#" or "%"); other bytes outside the unreserved set are percent-encoded.
Result<std::string> gemini_generate_url(std::string_view base_url, std::string_view model);

// ---- Branches (one HTTP request each, no retry) ----

platform::Task<Result<std::string>> gemini_complete(std::string_view system, std::string_view user,
                                                    std::string_view api_key, const LlmClient& client,
                                                    float temperature, bool json_mode);

platform::Task<Result<ToolTurn>> gemini_complete_with_tools(std::string_view system,
                                                            const std::vector<ChatMessage>& history,
                                                            const std::vector<ToolDefinition>& tools,
                                                            std::string_view api_key, const LlmClient& client,
                                                            float temperature, bool force_tool);

}  // namespace orvane::llm
