/*
 * Turns the LLM settings into an `LlmClient` and decides whether that client may ask for native
 * JSON replies. Building checks the keys first, then creates the HTTP client, and either step can
 * end it with no client; the plain-http warning comes after both and never blocks the build. The
 * flag behind that warning is the one piece of state kept between calls.
 */
#include "llm/client.h"

#include "base/base.h"
#include "llm/transport.h"

namespace orvane::llm {

namespace {

// Atomic, so that of several callers building clients at once exactly one sees `false` and logs.
std::atomic<bool> g_plain_http_warned{false};

}  // namespace

Sleeper steady_sleeper() {
  return [](std::chrono::milliseconds d) -> platform::Task<void> { co_await platform::sleep_for(d); };
}

void reset_plain_http_warning_for_tests() { g_plain_http_warned.store(false); }

std::optional<LlmClient> llm_client_from_config(const config::LlmConfig& config, LlmClientOptions options) {
  if (config.api_keys.empty()) return std::nullopt;
  auto http = platform::HttpClient::create(
      {.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT)});
  if (!http) {
    // Without this line a broken HTTP engine would look exactly like "no key configured".
    log::warn(detail::TARGET, "LLM client could not be built; reranking runs without the model",
              {{"error", http.error().full()}});
    return std::nullopt;
  }
  // The `exchange` stands last on purpose: settings that fail an earlier test leave the flag alone
  // and do not use up the one warning.
  if (config.provider == "openai" && config.openai_base_url &&
      detail::is_plain_http_to_remote(*config.openai_base_url) && !g_plain_http_warned.exchange(true)) {
    log::warn(detail::TARGET,
              "openai_base_url uses plain http to a host that is not a loopback address; the API "
              "key is sent unencrypted",
              {{"url", detail::url_for_log(text::trim_unicode(*config.openai_base_url))}});
  }
  return LlmClient{
      .provider = config.provider,
      .model = config.rerank_model,
      .api_keys = config.api_keys,
      .openai_base_url = config.openai_base_url,
      .http = *http,
      .key_counter = std::make_shared<std::atomic<std::uint64_t>>(0),
      .use_structured_output = config.use_structured_output,
      .openai_force_tool_use = config.openai_force_tool_use,
      .gemini_base_url = std::move(options.gemini_base_url),
      .sleeper = std::move(options.sleeper),
  };
}

bool supports_structured_output(const LlmClient& client) {
  // Tested first, so a client with the wish off gets `false` without a warning. The provider match
  // below is case-sensitive.
  if (!client.use_structured_output) return false;
  if (client.provider == "google" || client.provider == "openai") return true;
  log::warn(detail::TARGET,
            "use_structured_output is enabled but provider has no native JSON mode; falling back "
            "to XML rerank path",
            {{"provider", client.provider}});
  return false;
}

}  // namespace orvane::llm
