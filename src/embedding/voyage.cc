/*
 * Sends texts to the embeddings endpoint and returns their vectors in the same order. Both embed
 * calls take a starting key from one shared counter and send each request through
 * `post_embeddings`, which builds the JSON body, posts it and sorts the answer into vectors,
 * rate-limited or error. Only the rate-limited outcome leads to another key; an error ends the
 * call at once. Document calls split their input into batches and keep backing off, while a query
 * gives up after two rounds over the keys. The pause itself is a function passed in at creation,
 * so callers can replace the clock.
 */
#include "embedding/voyage.h"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/base.h"

namespace orvane::embedding {

namespace asio = boost::asio;
using platform::Task;

namespace {

// The target name passed with every log line of the client.
constexpr std::string_view kTarget = "orvaned::embedding::voyage";
constexpr std::string_view kPublicEndpoint = "https://api.voyageai.com/v1/embeddings";
constexpr auto kDocTimeout = std::chrono::seconds(120);
constexpr auto kQueryTimeout = std::chrono::seconds(30);
// Largest answers read: a document batch of 128 vectors of 2,048 floats written out as JSON text
// stays well below the first; a query answer holds one vector.
constexpr std::size_t kDocMaxBody = 64u << 20;
constexpr std::size_t kQueryMaxBody = 4u << 20;
// How much of an error answer's body goes into the error text.
constexpr std::size_t kErrorBodyPreview = 512;
// Document calls double this after each further round of 429 answers, up to the cap below; a query
// uses it once, undoubled.
constexpr auto kFirstBackoff = std::chrono::seconds(2);
constexpr auto kMaxBackoff = std::chrono::seconds(60);

// Gives every parse failure the same label in front of its detail, as in "error decoding response
// body: missing field `data`".
Error decode_error(std::string detail) {
  return Error::labelled("error decoding response body", Error(std::move(detail)));
}

}  // namespace

std::string_view wire_text(InputType t) { return t == InputType::Document ? "document" : "query"; }

std::string embeddings_endpoint(const std::optional<std::string>& voyage_base_url) {
  if (!voyage_base_url) return std::string(kPublicEndpoint);
  std::string_view url = text::trim(*voyage_base_url);
  if (url.empty()) return std::string(kPublicEndpoint);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.ends_with("/embeddings")) return std::string(url);
  return std::string(url) + "/embeddings";
}

// Fills each batch greedily and in order. The spans point into the caller's strings, which must
// stay alive and unmoved while the batches are in use.
std::vector<std::span<const std::string>> batch_texts(std::span<const std::string> texts) {
  std::vector<std::span<const std::string>> out;
  std::size_t start = 0;
  while (start < texts.size()) {
    // The first text is taken without a size check. That lets a text over the byte limit travel
    // alone and guarantees that every turn of the loop moves forward.
    std::size_t end = start + 1;
    std::size_t bytes = texts[start].size();
    // Three texts of 600,000 bytes show the byte limit: two add up to 1,200,000, a third would
    // make 1,800,000, so the batch closes at two. A sum of exactly 1,500,000 still fits.
    while (end < texts.size() && end - start < MAX_BATCH_TEXTS &&
           bytes + texts[end].size() <= MAX_BATCH_BYTES) {
      bytes += texts[end].size();
      ++end;
    }
    out.push_back(texts.subspan(start, end - start));
    start = end;
  }
  return out;
}

std::string build_embed_request(std::string_view model, std::span<const std::string> texts,
                                InputType type) {
  // The ordered variant keeps members in insertion order; plain `nlohmann::json` would sort them
  // by name.
  nlohmann::ordered_json body;
  body["model"] = model;
  auto& input = body["input"] = nlohmann::ordered_json::array();
  for (const std::string& t : texts) input.push_back(t);
  body["input_type"] = wire_text(type);
  // Invalid UTF-8 in a text is sent as U+FFFD rather than failing the whole batch.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<std::vector<float>>> parse_embed_response(std::string_view body) {
  using json = nlohmann::json;
  // Refuse repeated members at any depth: the parser alone would keep the last one.
  std::vector<std::set<std::string>> keys;
  // `keys` holds one set of names per object still open, so two sibling entries may both have
  // `embedding` while one object may not have it twice. The callback only raises this flag, which
  // is read once parsing is over.
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) keys.emplace_back();
    if (ev == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (ev == json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Returning false would make the parser drop the value from the document.
    return true;
  };
  json doc;
  try {
    // The whole body must be one JSON value; text after it is a parse error.
    doc = json::parse(body.begin(), body.end(), cb);
  } catch (const json::exception& e) {
    return make_error(decode_error(e.what()));
  }
  if (duplicate) return make_error(decode_error("repeated member"));
  if (!doc.is_object()) return make_error(decode_error("expected an object"));
  auto data = doc.find("data");
  if (data == doc.end()) return make_error(decode_error("missing field `data`"));
  if (!data->is_array()) return make_error(decode_error("`data` is not an array"));
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  for (const json& entry : *data) {
    if (!entry.is_object()) return make_error(decode_error("`data` entry is not an object"));
    auto emb = entry.find("embedding");
    if (emb == entry.end()) return make_error(decode_error("missing field `embedding`"));
    if (!emb->is_array()) return make_error(decode_error("`embedding` is not an array"));
    std::vector<float> v;
    v.reserve(emb->size());
    for (const json& x : *emb) {
      if (!x.is_number()) return make_error(decode_error("`embedding` holds a non-number"));
      // Integers are accepted as well as fractions; each number is read as a double and then
      // narrowed to float.
      v.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

Sleeper steady_sleeper() {
  return [](std::chrono::milliseconds d, const platform::CancellationToken* cancel) -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    if (cancel == nullptr) {
      // Without a token nothing can end the pause early, so the answer is always true.
      co_await timer.async_wait(asio::use_awaitable);
      co_return true;
    }
    // Checked before the race so that a token cancelled earlier gives false even for a pause of
    // zero length.
    if (cancel->is_cancelled()) co_return false;
    using namespace asio::experimental::awaitable_operators;
    auto either = platform::on_strand(timer.async_wait(asio::use_awaitable) || cancel->cancelled());
    auto which = co_await std::move(either);
    // Index 0 is the timer's side of the `||`, index 1 the token's.
    co_return which.index() == 0;
  };
}

Result<VoyageClient> VoyageClient::create(std::string model, std::vector<std::string> api_keys,
                                          const std::optional<std::string>& voyage_base_url,
                                          Sleeper sleeper) {
  // `start_position` and both embed loops take a remainder by the number of keys, so the list must
  // never be empty.
  if (api_keys.empty()) return make_error("VoyageAI client requires at least one API key");
  // Timeout and body limit belong to the HTTP client, so documents and queries each need one of
  // their own.
  auto doc = platform::HttpClient::create({.total_timeout = kDocTimeout, .max_body_bytes = kDocMaxBody});
  if (!doc) return make_error(Error::labelled("build VoyageAI document HTTP client", doc.error()));
  auto query = platform::HttpClient::create({.total_timeout = kQueryTimeout, .max_body_bytes = kQueryMaxBody});
  if (!query) {
    return make_error(Error::labelled("build VoyageAI query HTTP client", query.error()));
  }
  auto state = std::make_shared<State>(std::move(model), std::move(api_keys),
                                       embeddings_endpoint(voyage_base_url), *doc, *query,
                                       std::move(sleeper));
  return VoyageClient(std::move(state));
}

// `fetch_add` returns the old value in one atomic step, so concurrent calls draw different
// numbers. With three keys and the counter at 4, the position is 4 % 3 = 1 and the counter becomes
// 5. One number is drawn per document batch or per query, not per request.
std::size_t VoyageClient::start_position() const {
  return static_cast<std::size_t>(state_->next_key.fetch_add(1) % state_->api_keys.size());
}

Task<PostOutcome> VoyageClient::post_embeddings(const platform::HttpClient& http,
                                                std::size_t key_pos,
                                                std::span<const std::string> texts,
                                                InputType type) const {
  // `key_pos` is used unchecked and must be below the number of keys; both callers ensure this
  // with a remainder.
  platform::HttpRequest req;
  req.method = "POST";
  req.url = state_->endpoint;
  req.headers = {{"Authorization", "Bearer " + state_->api_keys[key_pos]},
                 {"Content-Type", "application/json"}};
  req.body = build_embed_request(state_->model, texts, type);
  auto res = co_await http.send(std::move(req));
  if (!res) co_return res.error();
  // Has to come before the general status check, which would turn 429 into an error and stop the
  // rotation.
  if (res->status == 429) co_return RateLimited{};
  if (res->status < 200 || res->status > 299) {
    std::string_view phrase = platform::http_reason_phrase(res->status);
    const std::string status =
        std::to_string(res->status) + " " +
        (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
    // A preview only: an error page can be large, and the text ends up in logs and answers.
    co_return Error("VoyageAI error " + status + ": " +
                    platform::body_preview(res->body, kErrorBodyPreview));
  }
  auto vectors = parse_embed_response(res->body);
  if (!vectors) co_return vectors.error();
  co_return std::move(*vectors);
}

// All or nothing: a failure in a later batch drops the vectors already collected. The task reads
// `texts` through the span, so the strings must outlive it.
Task<Result<std::vector<std::vector<float>>>> VoyageClient::embed_documents(
    std::span<const std::string> texts, InputType type,
    const platform::CancellationToken* cancel) const {
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  const std::size_t n = state_->api_keys.size();

  for (std::span<const std::string> batch : batch_texts(texts)) {
    // A new start for each batch spreads the load over the keys even when none is rate-limited.
    // Retries of the same batch keep this start.
    const std::size_t start = start_position();
    // Shared by `pass` and the back-off loop. `pass` returns no error both on success and when
    // every key answered 429; only `got` tells the two apart.
    std::optional<std::vector<std::vector<float>>> got;
    // One pass over every key from `start`; an error ends the call, 429 moves to the next key.
    auto pass = [&](bool warn_each) -> Task<std::optional<Error>> {
      for (std::size_t i = 0; i < n && !got; ++i) {
        const std::size_t pos = (start + i) % n;
        PostOutcome outcome = co_await post_embeddings(state_->doc_client, pos, batch, type);
        if (auto* err = std::get_if<Error>(&outcome)) co_return *err;
        if (auto* vecs = std::get_if<std::vector<std::vector<float>>>(&outcome)) {
          got = std::move(*vecs);
        } else if (warn_each) {
          log::warn(kTarget, "VoyageAI 429 — trying next key", {{"key_index", pos}});
        }
      }
      co_return std::nullopt;
    };

    // Only the first pass logs each key; later passes leave it to the one warning per back-off
    // round.
    if (auto err = co_await pass(true)) co_return std::unexpected(std::move(*err));
    std::chrono::seconds delay = kFirstBackoff;
    while (!got) {
      log::warn(kTarget, "all VoyageAI keys rate-limited; backing off",
                {{"delay_secs", static_cast<std::uint64_t>(delay.count())}});
      // The token is consulted only during this pause, not while a request is in flight.
      if (!co_await state_->sleeper(delay, cancel)) {
        co_return make_error("VoyageAI embedding cancelled during back-off", ErrorKind::kCancelled);
      }
      if (auto err = co_await pass(false)) co_return std::unexpected(std::move(*err));
      if (got) {
        log::info(kTarget, "VoyageAI embed succeeded after backoff");
      } else {
        // Grows only after another failed round: 2, 4, 8, 16, 32, then 60 instead of 64.
        delay = std::min(delay * 2, std::chrono::seconds(kMaxBackoff));
      }
    }
    // A short or long answer would put vectors on the wrong texts (and into the cache).
    if (got->size() != batch.size()) {
      co_return make_error("VoyageAI returned " + std::to_string(got->size()) +
                           " embeddings for a batch of " + std::to_string(batch.size()) +
                           " texts");
    }
    for (auto& v : *got) result.push_back(std::move(v));
  }
  co_return result;
}

Task<Result<std::vector<float>>> VoyageClient::embed_query(std::string_view text) const {
  // `post_embeddings` takes a span of strings, so the query becomes a list of one, owned by this
  // coroutine across its suspensions.
  const std::vector<std::string> input{std::string(text)};
  const std::size_t n = state_->api_keys.size();
  const std::size_t start = start_position();
  // Both rounds try the keys in the same order, so two keys mean at most four requests.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pos = (start + i) % n;
      PostOutcome outcome =
          co_await post_embeddings(state_->query_client, pos, input, InputType::Query);
      if (auto* err = std::get_if<Error>(&outcome)) co_return std::unexpected(std::move(*err));
      if (auto* vecs = std::get_if<std::vector<std::vector<float>>>(&outcome)) {
        // `back()` below needs at least one entry. More than one is accepted, and the last is
        // used.
        if (vecs->empty()) co_return make_error("VoyageAI returned empty embeddings");
        co_return std::move(vecs->back());
      }
      if (round == 0) {
        log::warn(kTarget, "VoyageAI 429 on query embed — trying next key", {{"key_index", pos}});
      }
    }
    // The second round ends without a pause and falls through to the final error.
    if (round == 0) {
      log::warn(kTarget, "all VoyageAI keys rate-limited on query embed; backing off 2s");
      co_await state_->sleeper(kFirstBackoff, nullptr);
    }
  }
  co_return make_error("VoyageAI query embed still rate-limited after backoff");
}

}  // namespace orvane::embedding
