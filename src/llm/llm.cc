/*
 * Routes chat requests to the configured provider and spreads them over the client's API keys. The
 * two rotating entry points wrap a single-key call in a callback and hand it to one shared retry
 * loop, which stops at the first success. Each single-key call picks the Gemini or OpenAI-style
 * implementation by provider name. The loop judges failures by their error text, and it strips key
 * values from that text before logging it.
 */
#include "llm/llm.h"

#include <functional>

#include "base/base.h"
#include "llm/google.h"
#include "llm/openai.h"
#include "llm/transport.h"

namespace orvane::llm {

namespace {

constexpr std::chrono::seconds kRotationPause{2};

// The rotation of both operations; `attempt(key)` makes one call with one key.
template <class T>
platform::Task<Result<T>> rotate(const LlmClient& client, std::string_view warning,
                                 const std::function<platform::Task<Result<T>>(std::string_view)>& attempt) {
  // The client must hold at least one key: the size is the divisor for the start index, and the
  // final return dereferences an error that only a failed attempt sets.
  const std::size_t n = client.api_keys.size();
  // Each call advances the shared counter, so successive calls begin at successive keys. With 3
  // keys and a counter of 4, start is 1 and the order is 1, 2, 0.
  const std::size_t start = static_cast<std::size_t>(client.key_counter->fetch_add(1) % n);
  std::vector<bool> rate_limited(n, false);
  std::optional<Error> last;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (start + i) % n;
    Result<T> r = co_await attempt(client.api_keys[k]);
    if (r) co_return r;
    // Marked by key index k, not by loop position, because the second pass looks the flag up by
    // key.
    if (is_rate_limit_error(r.error())) rate_limited[k] = true;
    log::warn(detail::TARGET, warning, {{"key_index", k}, {"error", redact_key_values(r.error().text())}});
    last = std::move(r.error());
  }
  co_await client.sleeper(std::chrono::duration_cast<std::chrono::milliseconds>(kRotationPause));
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t k = (start + j) % n;
    // A key that was rate limited before the pause sits out the second pass. If that leaves no key
    // to try, the last error of the first pass is returned.
    if (rate_limited[k]) continue;
    Result<T> r = co_await attempt(client.api_keys[k]);
    if (r) co_return r;
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace

platform::Task<Result<std::string>> llm_complete(std::string_view system, std::string_view user,
                                                 std::string_view api_key, const LlmClient& client,
                                                 float temperature, bool json_mode) {
  // Only the OpenAI-style branch of the tool-calling twin below receives the cache key; otherwise
  // the two dispatchers follow the same pattern.
  if (client.provider == "google") {
    co_return co_await gemini_complete(system, user, api_key, client, temperature, json_mode);
  }
  if (client.provider == "openai") {
    co_return co_await openai_complete(system, user, api_key, client, temperature, json_mode);
  }
  co_return make_error("unsupported LLM provider: " + client.provider);
}

platform::Task<Result<ToolTurn>> llm_complete_with_tools(const std::optional<std::string>& cache_key,
                                                         std::string_view system,
                                                         const std::vector<ChatMessage>& history,
                                                         const std::vector<ToolDefinition>& tools,
                                                         std::string_view api_key, const LlmClient& client,
                                                         float temperature, bool force_tool) {
  if (client.provider == "google") {
    co_return co_await gemini_complete_with_tools(system, history, tools, api_key, client, temperature,
                                                  force_tool);
  }
  if (client.provider == "openai") {
    co_return co_await openai_complete_with_tools(cache_key, system, history, tools, api_key, client,
                                                  temperature, force_tool);
  }
  co_return make_error("unsupported LLM provider for tool-calling: " + client.provider);
}

std::string redact_key_values(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // The prefix itself is copied and only the value replaced: "key=abc&x=1" becomes
    // "key=[redacted]&x=1". The 4 added to k is the length of "key=".
    const std::size_t k = text.find("key=", pos);
    if (k == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, k + 4 - pos);
    std::size_t end = k + 4;
    if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
      // A quoted value: everything up to the closing quote.
      const char q = text[end];
      out += q;
      const std::size_t close = text.find(q, end + 1);
      out += "[redacted]";
      // Without a closing quote the end of the value is unknown, so the rest of the text is
      // dropped instead of copied.
      if (close == std::string_view::npos) return out;
      out += q;
      pos = close + 1;
      continue;
    }
    while (end < text.size() && text[end] != ' ' && text[end] != '&' && text[end] != '"' &&
           text[end] != '\'' && text[end] != '\n' && text[end] != '\t') {
      ++end;
    }
    // An empty value gets no marker, so "key=&x=1" stays as it is. The position still moves past
    // the prefix, which keeps the loop advancing.
    if (end > k + 4) out += "[redacted]";
    pos = end;
  }
}

bool is_rate_limit_error(const Error& error) {
  const std::string& m = error.text();
  // The number alone is not enough, since 429 may also turn up in an unrelated count or id; one of
  // the words below must accompany it.
  if (m.find("429") == std::string::npos) return false;
  for (std::string_view w : {"Too Many Requests", "RESOURCE_EXHAUSTED", "rate", "quota"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}

platform::Task<Result<std::string>> complete_rotating(const LlmClient& client, std::string_view system,
                                                      std::string_view user, float temperature,
                                                      bool json_mode) {
  // The callback captures this coroutine's parameters by reference, and rotate holds the callback
  // by reference too. Awaiting rotate here keeps them alive for all attempts; the caller must keep
  // the client and the viewed texts alive until the task ends.
  std::function<platform::Task<Result<std::string>>(std::string_view)> attempt = [&](std::string_view key) {
    return llm_complete(system, user, key, client, temperature, json_mode);
  };
  co_return co_await rotate<std::string>(client, "LLM call failed — trying next key", attempt);
}

platform::Task<Result<ToolTurn>> complete_with_tools_rotating(const LlmClient& client,
                                                              const std::optional<std::string>& cache_key,
                                                              std::string_view system,
                                                              const std::vector<ChatMessage>& history,
                                                              const std::vector<ToolDefinition>& tools,
                                                              float temperature, bool force_tool) {
  // Same lifetime rule as in complete_rotating, here also for the history, the tools and the cache
  // key.
  std::function<platform::Task<Result<ToolTurn>>(std::string_view)> attempt = [&](std::string_view key) {
    return llm_complete_with_tools(cache_key, system, history, tools, key, client, temperature, force_tool);
  };
  co_return co_await rotate<ToolTurn>(client, "LLM tool-call failed — trying next key", attempt);
}

}  // namespace orvane::llm
