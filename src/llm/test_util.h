// Shared support of the LLM client tests: one log capture over the whole test binary (every line
// and every error text the tests see is kept and scanned for API keys when the binary ends),
// clients pointed at the local fakes, and a sleeper that records pauses.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "llm/client.h"
#include "platform/platform.h"

namespace orvane::llm::testing {

// Every API key a test hands to a client; none may appear in a log line or an error text.
inline const std::vector<std::string>& secret_keys() {
  static const std::vector<std::string> keys = {"sk-SECRET-alpha-4d1f9a", "sk-SECRET-bravo-77c0e2",
                                                "sk-SECRET-charlie-0b3e55", "AIzaSECRET-delta-91ab",
                                                "AIzaSECRET-echo-52cd"};
  return keys;
}
inline const std::string& key(std::size_t i) { return secret_keys().at(i); }

// The keys (of `secret_keys`) that occur in `text`, also cut to their first 14 bytes.
std::vector<std::string> leaked_keys(std::string_view text);

// The log lines emitted since the last call; they stay in the binary's transcript.
std::string take_log();
// Keeps an error's full text (all causes) for the final scan and returns it.
std::string seen(const Error& e);

template <class T>
platform::Task<void> store_into(platform::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one task to completion on a private io_context.
template <class T>
T run(platform::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_into(std::move(task), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Records the pauses instead of taking them.
struct RecordingSleeper {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  Sleeper sleeper() const {
    auto p = pauses;
    return [p](std::chrono::milliseconds d) -> platform::Task<void> {
      p->push_back(d);
      co_return;
    };
  }
};

struct ClientSpec {
  std::string provider = "google";
  std::string model = "gemini-test";
  std::vector<std::string> keys = {key(3)};
  std::optional<std::string> openai_base_url;
  bool use_structured_output = true;
  bool openai_force_tool_use = false;
  std::string gemini_base_url = "http://127.0.0.1:1";
  Sleeper sleeper = RecordingSleeper{}.sleeper();
};

inline LlmClient make_client(ClientSpec spec) {
  config::LlmConfig c;
  c.provider = spec.provider;
  c.rerank_model = spec.model;
  c.api_keys = spec.keys;
  c.openai_base_url = spec.openai_base_url;
  c.use_structured_output = spec.use_structured_output;
  c.openai_force_tool_use = spec.openai_force_tool_use;
  auto client =
      llm_client_from_config(c, LlmClientOptions{std::move(spec.gemini_base_url), std::move(spec.sleeper)});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

}  // namespace orvane::llm::testing
