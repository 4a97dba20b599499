// The tool-calling conversation types shared by the chat-model clients and their callers, and the
// tool offered to a model. Provider wire records stay inside the provider files.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "llm/json.h"

namespace orvane::llm {

// One tool offered to the model: written as a Gemini function declaration and as the "function"
// member of an OpenAI-style tool, members in this order.
struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters;  // the JSON Schema of the arguments object, sent as held
};

// One tool call made by the model; handed back unchanged inside `AssistantToolCalls`.
struct MessagePart {
  std::string name;
  std::optional<std::string> call_id;
  // Gemini's opaque signature of the reply part that held the call; sent back byte for byte.
  std::optional<std::string> thought_signature;
  Json args;  // normally an object; null when the reply had none
};

// The result of one tool call, sent back to the model.
struct ToolReply {
  std::string name;
  std::string result;
  std::optional<std::string> call_id;
};

// One history entry: a user turn, the model's earlier calls, or the results of such calls.
struct ChatMessage {
  struct User {
    std::string text;
  };
  struct AssistantToolCalls {
    std::vector<MessagePart> calls;
  };
  struct ToolResults {
    std::vector<ToolReply> replies;
  };
  std::variant<User, AssistantToolCalls, ToolResults> value;

  static ChatMessage user(std::string text) { return {User{std::move(text)}}; }
  static ChatMessage assistant_tool_calls(std::vector<MessagePart> calls) {
    return {AssistantToolCalls{std::move(calls)}};
  }
  static ChatMessage tool_results(std::vector<ToolReply> replies) {
    return {ToolResults{std::move(replies)}};
  }
};

// The result of one exchange: the model's text, or its tool calls (never empty).
struct ToolTurn {
  struct Text {
    std::string text;
  };
  struct ToolCalls {
    std::vector<MessagePart> calls;
  };
  std::variant<Text, ToolCalls> value;

  bool is_text() const { return std::holds_alternative<Text>(value); }
  const std::string& text() const { return std::get<Text>(value).text; }
  const std::vector<MessagePart>& calls() const { return std::get<ToolCalls>(value).calls; }
};

}  // namespace orvane::llm
