// The Voyage AI embeddings client: batches texts, rotates API keys on HTTP 429 and backs off while
// every key is rate-limited.
//
// `VoyageClient` is a shared handle: copies share one state, which never changes after
// construction except the atomic key counter, so one client serves many concurrent calls. API keys
// are secrets: they are never logged and never appear in error texts.
//
// Thread safety: every member may be called from any thread and any task at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::embedding {

enum class InputType { Document, Query };
std::string_view wire_text(InputType t);  // "document" / "query"

inline constexpr std::size_t MAX_BATCH_TEXTS = 128;
inline constexpr std::size_t MAX_BATCH_BYTES = 1'500'000;

// The URL every request goes to, from the optional base URL of the settings.
std::string embeddings_endpoint(const std::optional<std::string>& voyage_base_url);

// Consecutive runs of `texts`: at most 128 texts and 1,500,000 bytes each, except a single text
// that alone is longer.
std::vector<std::span<const std::string>> batch_texts(std::span<const std::string> texts);

// The compact request body {"model", "input", "input_type"}, members in that order.
std::string build_embed_request(std::string_view model, std::span<const std::string> texts,
                                InputType type);
// The `embedding` of every entry of `data`, in array order; an error for any other shape.
Result<std::vector<std::vector<float>>> parse_embed_response(std::string_view body);

// Pauses for a duration; returns false when `cancel` fired before the pause ended.
using Sleeper = std::function<platform::Task<bool>(std::chrono::milliseconds,
                                                   const platform::CancellationToken*)>;
// The real pause: a timer raced against the token.
Sleeper steady_sleeper();

struct RateLimited {};
using PostOutcome = std::variant<std::vector<std::vector<float>>, RateLimited, Error>;

class VoyageClient {
 public:
  // Fails with "VoyageAI client requires at least one API key" for an empty key list.
  static Result<VoyageClient> create(std::string model, std::vector<std::string> api_keys,
                                     const std::optional<std::string>& voyage_base_url,
                                     Sleeper sleeper = steady_sleeper());

  const std::string& model() const { return state_->model; }
  const std::string& endpoint() const { return state_->endpoint; }
  std::uint64_t next_key() const { return state_->next_key.load(); }
  void set_next_key_for_tests(std::uint64_t v) const { state_->next_key.store(v); }

  // One vector per text, batch after batch, one request in flight. A batch answered with a
  // different number of vectors than it sent texts fails the call. While every key answers 429 it
  // backs off 2, 4, ... up to 60 seconds, without limit, unless `cancel` fires (kCancelled error).
  platform::Task<Result<std::vector<std::vector<float>>>> embed_documents(
      std::span<const std::string> texts, InputType type,
      const platform::CancellationToken* cancel = nullptr) const;

  // One vector for the query (the last entry of `data`): every key once, one 2-second pause when
  // all answered 429, every key once more.
  platform::Task<Result<std::vector<float>>> embed_query(std::string_view text) const;

  // One request with one key (`key_pos` into the key list).
  platform::Task<PostOutcome> post_embeddings(const platform::HttpClient& http, std::size_t key_pos,
                                              std::span<const std::string> texts,
                                              InputType type) const;

 private:
  struct State {
    State(std::string m, std::vector<std::string> k, std::string e, platform::HttpClient d,
          platform::HttpClient q, Sleeper s)
        : model(std::move(m)),
          api_keys(std::move(k)),
          endpoint(std::move(e)),
          doc_client(d),
          query_client(q),
          sleeper(std::move(s)) {}
    std::string model;
    std::vector<std::string> api_keys;
    std::string endpoint;
    platform::HttpClient doc_client;
    platform::HttpClient query_client;
    std::atomic<std::uint64_t> next_key{0};
    Sleeper sleeper;
  };
  explicit VoyageClient(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::size_t start_position() const;

  std::shared_ptr<State> state_;
};

}  // namespace orvane::embedding
