// `LlmClient`: the chat-model client built from the LLM settings for one request.
//
// It holds the provider and model, the API keys (secrets: never logged, never in an error text),
// the optional OpenAI-style base URL, the HTTP client (300-second total time-out; every client of
// the process shares the HTTP engine's connection cache, so a client built per request still
// reuses connections), and the key counter that copies of one client share.
//
// Thread safety: copies may be used from any task at once; only `key_counter` changes, atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"

namespace orvane::llm {

inline constexpr std::string_view GEMINI_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view OPENAI_CHAT_ENDPOINT = "https://api.openai.com/v1/chat/completions";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{300};

// The pause of the key rotation; tests record pauses instead of taking them.
using Sleeper = std::function<platform::Task<void>(std::chrono::milliseconds)>;
Sleeper steady_sleeper();

struct LlmClient {
  std::string provider;
  std::string model;
  std::vector<std::string> api_keys;  // never empty
  std::optional<std::string> openai_base_url;
  platform::HttpClient http;
  std::shared_ptr<std::atomic<std::uint64_t>> key_counter;
  bool use_structured_output = true;
  bool openai_force_tool_use = false;
  // Where Gemini requests go (scheme and authority); GEMINI_BASE_URL unless a test points it at a
  // local server.
  std::string gemini_base_url;
  Sleeper sleeper;
};

// What the settings do not say: the Gemini address and the rotation's pause.
struct LlmClientOptions {
  std::string gemini_base_url = std::string(GEMINI_BASE_URL);
  Sleeper sleeper = steady_sleeper();
};

// No client when `api_keys` is empty. When the HTTP client cannot be built there is no client
// either, and a warning says why. An `openai_base_url` over plain http to a host other than a
// loopback address is allowed, with one warning per process (the key travels unencrypted).
std::optional<LlmClient> llm_client_from_config(const config::LlmConfig& config,
                                                LlmClientOptions options = {});

// Whether the single-shot reranker may ask for a JSON answer. Warns (every time) when the wish is
// on but the provider is neither "google" nor "openai".
bool supports_structured_output(const LlmClient& client);

// Lets a test see the once-per-process plain-http warning again.
void reset_plain_http_warning_for_tests();

}  // namespace orvane::llm
