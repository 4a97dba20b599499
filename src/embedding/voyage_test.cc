/*
 * Checks the request and response helpers with tables, and the client against a scripted fake
 * server. Client tests mostly follow one path: script the fake's answers, build a client with
 * `make_client`, drive one call to its end with `run`, then compare the result with the requests
 * the fake received. Back-off is tested without waiting, because the client is given a sleeper
 * that only records the durations. Where the number of log lines matters, a capture is opened
 * before the call and read after it.
 */
#include "embedding/voyage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/base.h"
#include "tests/fakes/fake_voyage.h"

namespace orvane::embedding {
namespace {

namespace asio = boost::asio;
using fakes::FakeVoyage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives one task to completion on a private io_context, so a test can treat an asynchronous call
// as a plain function. The result goes through an optional because `T` need not be
// default-constructible.
template <class T>
T run(platform::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  // The lambda may capture by reference because `io.run()` returns only when no work is left,
  // while `task` and `out` are still in scope.
  asio::co_spawn(io, [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

using LogCapture = log::ScopedCapture;

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Records the pauses instead of taking them.
struct RecordingSleeper {
  // Shared with the function returned by `sleeper()`, so the test can read the pauses that the
  // client's copy of that function recorded.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  // Copied when `sleeper()` is called, so it must be set before the client is made.
  bool cancel_at_pause = false;
  Sleeper sleeper() const {
    auto p = pauses;
    bool c = cancel_at_pause;
    return [p, c](std::chrono::milliseconds d,
                  const platform::CancellationToken*) -> platform::Task<bool> {
      p->push_back(d);
      // False is how a sleeper reports cancellation, so this stands in for a token that fires
      // during the pause.
      co_return !c;
    };
  }
};

// The vector expected for a text. The length 4 must agree with what the fake serves, since the
// tests compare whole vectors.
std::vector<float> vec(std::string_view t) { return FakeVoyage::vector_for(t, 4); }

// The base URL ends in a slash on purpose or not, the client trims it, so requests reach
// "/v1/embeddings".
VoyageClient make_client(const FakeVoyage& fake, std::vector<std::string> keys,
                         const RecordingSleeper& s = {}) {
  auto c = VoyageClient::create("voyage-test", std::move(keys), fake.base_url() + "/v1/",
                                s.sleeper());
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Covers the fallback to the public endpoint for an absent or blank setting, the trimming order,
// and the suffix test. "Embeddings" with a capital is not recognised as the suffix and gets a
// second segment.
TEST(EmbeddingsEndpoint, Table) {
  struct Case {
    std::optional<std::string> base;
    std::string endpoint;
  };
  const std::string pub = "https://api.voyageai.com/v1/embeddings";
  for (const Case& c : std::vector<Case>{
           {std::nullopt, pub},
           {"", pub},
           {" \t\n", pub},
           {"http://h:1/v1", "http://h:1/v1/embeddings"},
           {" http://h:1/v1/// ", "http://h:1/v1/embeddings"},
           {"http://h/v1/embeddings//", "http://h/v1/embeddings"},
           {"http://h/v1/embeddings", "http://h/v1/embeddings"},
           {"http://h/v1/Embeddings", "http://h/v1/Embeddings/embeddings"},
           {"///", "/embeddings"},
       }) {
    EXPECT_EQ(embeddings_endpoint(c.base), c.endpoint) << c.base.value_or("<none>");
  }
}

TEST(BatchTexts, Table) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> batch_sizes;
  };
  // One more than `MAX_BATCH_TEXTS`, so the count limit closes the first batch long before the
  // byte limit could.
  std::vector<std::size_t> many(129, 3);
  // The limit rows sit on both sides of 1,500,000 bytes: three texts of 500,000 fit exactly, while
  // one extra byte pushes the last into a batch of its own. In the last row the long text closes
  // the batch before it (10 + 20 bytes) and leaves no room for the one after it, giving 2, 1, 2.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"129 short texts", many, {128, 1}},
      {"three of 600,000", {600'000, 600'000, 600'000}, {2, 1}},
      {"exactly the byte limit", {500'000, 500'000, 500'000}, {3}},
      {"one byte over", {500'000, 500'000, 500'001}, {2, 1}},
      {"long text alone", {10, 20, 2'000'000, 30, 40}, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (std::size_t n : c.lengths) texts.emplace_back(n, 'x');
    auto batches = batch_texts(texts);
    std::vector<std::size_t> sizes;
    // Index of the first text not yet covered. Matching it against each batch's start proves that
    // batches follow one another without gaps or overlaps.
    std::size_t next = 0;
    for (auto b : batches) {
      sizes.push_back(b.size());
      EXPECT_EQ(b.data(), texts.data() + next) << c.name;  // views, no copies
      next += b.size();
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
  }
}

TEST(EmbedRequest, CompactWithMembersInOrder) {
  const std::vector<std::string> texts{"a\"b", "c"};
  // The exact string is compared, so a change in member order, spacing or quote escaping fails
  // here.
  EXPECT_EQ(build_embed_request("m", texts, InputType::Document),
            R"({"model":"m","input":["a\"b","c"],"input_type":"document"})");
  EXPECT_EQ(build_embed_request("m", std::vector<std::string>{"q"}, InputType::Query),
            R"({"model":"m","input":["q"],"input_type":"query"})");
}

TEST(EmbedResponse, ParseTable) {
  struct Case {
    const char* body;
    bool ok;
    std::vector<std::vector<float>> vectors;
  };
  // Unknown members such as `index` and `model` are ignored, and whitespace around the document is
  // allowed. An empty `data` array parses well, as the callers are the ones who compare counts.
  // Repeated members are refused both at the top level and inside an entry.
  const std::vector<Case> cases = {
      {R"({"data":[{"embedding":[1,2.5]},{"embedding":[-1],"index":0}],"model":"x"})", true,
       {{1, 2.5f}, {-1}}},
      {R"({"data":[]})", true, {}},
      {R"( {"data":[{"embedding":[0.1]}]} )", true, {{0.1f}}},
      {R"({"data":[{"embedding":[1]}]} x)", false, {}},
      {R"({"model":"x"})", false, {}},
      {R"({"data":{}})", false, {}},
      {R"({"data":[{"index":0}]})", false, {}},
      {R"({"data":[{"embedding":"1,2"}]})", false, {}},
      {R"({"data":[{"embedding":["1"]}]})", false, {}},
      {R"({"data":[],"data":[]})", false, {}},
      {R"({"data":[{"embedding":[1],"embedding":[2]}]})", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_embed_response(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.vectors) << c.body;
    }
  }
}

TEST(VoyageClient, RequiresAKey) {
  auto c = VoyageClient::create("m", {}, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().full(), "VoyageAI client requires at least one API key");
}

// 130 texts make batches of 128 and 2. Neither request is rate-limited, yet the second goes out
// with the second key, because every batch draws a new start from the counter.
TEST(VoyageClient, EmbedsDocumentsInBatchesWithTheExpectedShape) {
  FakeVoyage fake;
  VoyageClient client = make_client(fake, {"k0", "k1"});
  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("text " + std::to_string(i));
  auto r = run(client.embed_documents(texts, InputType::Document));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 130u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*r)[i], vec(texts[i])) << i;
  auto got = fake.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.shape_error, "");
    EXPECT_EQ(g.model, "voyage-test");
    EXPECT_EQ(g.input_type, "document");
  }
  EXPECT_EQ(got[0].input.size(), 128u);
  EXPECT_EQ(got[1].input.size(), 2u);
  EXPECT_EQ(got[0].key, "k0");
  EXPECT_EQ(got[1].key, "k1");
  EXPECT_EQ(client.next_key(), 2u);
}

// No texts means no batches, so the counter is never touched and stays at 0.
TEST(VoyageClient, EmptyInputSendsNothing) {
  FakeVoyage fake;
  VoyageClient client = make_client(fake, {"k0"});
  auto r = run(client.embed_documents({}, InputType::Document));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(client.next_key(), 0u);
}

TEST(VoyageClient, KeyRotationStartsAtTheCounter) {
  FakeVoyage fake;
  fake.set_key_status("k1", 429);
  fake.set_key_status("k2", 429);
  VoyageClient client = make_client(fake, {"k0", "k1", "k2"});
  // 4 % 3 = 1, so the order is k1, k2 and then, wrapping round, k0. Trying three keys still moves
  // the counter by only one, to 5.
  client.set_next_key_for_tests(4);
  LogCapture cap;
  auto r = run(client.embed_documents(std::vector<std::string>{"a"}, InputType::Document));
  ASSERT_TRUE(r) << r.error().full();
  std::vector<std::string> keys;
  for (const auto& g : fake.received()) keys.push_back(g.key);
  EXPECT_THAT(keys, ElementsAre("k1", "k2", "k0"));
  EXPECT_EQ(client.next_key(), 5u);
  const std::string logs = cap.take();
  // One warning for each key that answered 429; k0 succeeded and logs none.
  EXPECT_EQ(count_of(logs, "VoyageAI 429 — trying next key"), 2);
  EXPECT_THAT(logs, HasSubstr("key_index=1"));
  EXPECT_THAT(logs, HasSubstr("key_index=2"));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("k1")));  // keys never reach the log
}

TEST(VoyageClient, BacksOffWhileEveryKeyIsRateLimited) {
  FakeVoyage fake;
  // The three 429 answers use up the first pass and the passes after the 2 and 4 second pauses.
  // The pass after 8 seconds succeeds, hence three pauses for four requests.
  for (int i = 0; i < 3; ++i) fake.push({.status = 429});
  RecordingSleeper sleeper;
  VoyageClient client = make_client(fake, {"only"}, sleeper);
  LogCapture cap;
  auto r = run(client.embed_documents(std::vector<std::string>{"a", "b"}, InputType::Document));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_THAT(*r, ElementsAre(vec("a"), vec("b")));
  using std::chrono::seconds;
  EXPECT_THAT(*sleeper.pauses, ElementsAre(seconds(2), seconds(4), seconds(8)));
  const std::string logs = cap.take();
  // The warning per key appears in the first pass only, although the key was refused three times.
  EXPECT_EQ(count_of(logs, "VoyageAI 429 — trying next key"), 1);
  EXPECT_EQ(count_of(logs, "all VoyageAI keys rate-limited; backing off"), 3);
  EXPECT_THAT(logs, HasSubstr("delay_secs=2"));
  EXPECT_THAT(logs, HasSubstr("delay_secs=8"));
  EXPECT_EQ(count_of(logs, "VoyageAI embed succeeded after backoff"), 1);
}

TEST(VoyageClient, BackoffIsCappedAtSixtySeconds) {
  FakeVoyage fake;
  // Eight refusals force eight pauses, enough to see the doubling stop: after 32 comes 60 rather
  // than 64, and it stays there.
  for (int i = 0; i < 8; ++i) fake.push({.status = 429});
  RecordingSleeper sleeper;
  VoyageClient client = make_client(fake, {"only"}, sleeper);
  ASSERT_TRUE(run(client.embed_documents(std::vector<std::string>{"a"}, InputType::Document)));
  using std::chrono::seconds;
  EXPECT_THAT(*sleeper.pauses, ElementsAre(seconds(2), seconds(4), seconds(8), seconds(16),
                                           seconds(32), seconds(60), seconds(60), seconds(60)));
}

TEST(VoyageClient, BackoffCanBeCancelled) {
  FakeVoyage fake;
  // The key stays rate-limited for good, so cancellation is the only way out of the back-off loop.
  fake.set_key_status("only", 429);
  RecordingSleeper sleeper;
  sleeper.cancel_at_pause = true;
  VoyageClient client = make_client(fake, {"only"}, sleeper);
  // Never cancelled itself; the recording sleeper ignores it and reports the cancellation on its
  // own.
  platform::CancellationToken token;
  auto r = run(client.embed_documents(std::vector<std::string>{"a"}, InputType::Document, &token));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(sleeper.pauses->size(), 1u);
}

TEST(SteadySleeper, EndsEarlyWhenTheTokenIsCancelled) {
  Sleeper s = steady_sleeper();
  platform::CancellationToken already;
  already.cancel();
  // The pause is an hour long, so the test can finish only if the cancelled token ends it.
  EXPECT_FALSE(run(s(std::chrono::hours(1), &already)));

  platform::CancellationToken later;
  // `run` offers no way to act during the pause, so this case builds its own io_context and posts
  // the cancellation to it beside the sleeping task.
  asio::io_context io;
  std::optional<bool> out;
  asio::co_spawn(io, [&]() -> platform::Task<void> { out = co_await s(std::chrono::hours(1), &later); },
                 asio::detached);
  asio::post(io, [&] { later.cancel(); });
  io.run();
  EXPECT_EQ(out, false);
  // `later` is cancelled by now, so even a pause of zero length reports false; the same pause
  // without a token reports true.
  EXPECT_TRUE(run(s(std::chrono::milliseconds(0), &later)) == false);
  EXPECT_TRUE(run(s(std::chrono::milliseconds(0), nullptr)));
}

TEST(VoyageClient, ErrorsEndTheCall) {
  struct Case {
    const char* name;
    FakeVoyage::Script script;
    std::string error;
  };
  // The calls send two texts, so 1 and 3 entries are the nearest wrong counts on either side. In
  // the long body the two-byte character fills bytes 512 and 513, so the 512-byte preview stops
  // after 511; the total is 511 + 2 + 100,000 = 100,513.
  const std::vector<Case> cases = {
      {"401", {.status = 401, .body = "bad key"}, "VoyageAI error 401 Unauthorized: bad key"},
      {"unknown status", {.status = 599, .body = "?"}, "VoyageAI error 599 <unknown status code>: ?"},
      {"invalid utf-8 body", {.status = 500, .body = "a\xff"},
       "VoyageAI error 500 Internal Server Error: a\xEF\xBF\xBD"},
      // A large error page is cut to a preview at a character boundary ("é" would straddle it).
      {"long body", {.status = 502, .body = std::string(511, 'x') + "\xC3\xA9" + std::string(100000, 'y')},
       "VoyageAI error 502 Bad Gateway: " + std::string(511, 'x') + "\u2026 (100513 bytes)"},
      {"short data", {.data_count = 1},
       "VoyageAI returned 1 embeddings for a batch of 2 texts"},
      {"long data", {.data_count = 3},
       "VoyageAI returned 3 embeddings for a batch of 2 texts"},
      {"undecodable", {.raw_body = "{\"nodata\":1}"},
       "error decoding response body: missing field `data`"},
  };
  for (const Case& c : cases) {
    FakeVoyage fake;
    fake.push(c.script);
    VoyageClient client = make_client(fake, {"k0", "k1"});
    auto r = run(client.embed_documents(std::vector<std::string>{"a", "b"}, InputType::Document));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), c.error) << c.name;
    // A second key is configured, so one request shows that these failures do not rotate keys.
    EXPECT_EQ(fake.received().size(), 1u) << c.name << ": no other key is tried";
    // The counter starts at 0, so k0 is the key that was used and the one that could leak into the
    // text.
    EXPECT_THAT(r.error().full(), ::testing::Not(HasSubstr("k0"))) << c.name;
  }
}

TEST(VoyageClient, ArrayOrderCountsNotTheIndexMember) {
  FakeVoyage fake;
  // The entries arrive in reverse. The count still matches the batch, so the call succeeds and the
  // vectors come back in the order of the array.
  fake.push({.reverse_order = true});
  VoyageClient client = make_client(fake, {"k"});
  auto r = run(client.embed_documents(std::vector<std::string>{"a", "b"}, InputType::Document));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(vec("b"), vec("a")));
}

TEST(VoyageClient, TransportErrors) {
  // Relies on nothing listening on port 1 of the local machine. A failed connection ends the query
  // at once, without the second round.
  auto unreachable = VoyageClient::create("m", {"k"}, "http://127.0.0.1:1/v1");
  ASSERT_TRUE(unreachable);
  auto r = run(unreachable->embed_query("q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);

  // `create` does not look at the scheme, so an unusable URL surfaces only with the first request.
  auto bad_scheme = VoyageClient::create("m", {"k"}, "ftp://127.0.0.1/v1");
  auto r2 = run(bad_scheme->embed_documents(std::vector<std::string>{"a"}, InputType::Document));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::kInvalidArgument);

  auto slashes = VoyageClient::create("m", {"k"}, "///");
  EXPECT_EQ(slashes->endpoint(), "/embeddings");
  EXPECT_FALSE(run(slashes->embed_query("q")));
}

TEST(VoyageClient, QueryTable) {
  struct Case {
    const char* name;
    std::vector<FakeVoyage::Script> scripts;
    std::vector<std::string> keys;
    std::optional<std::string> error;
    std::size_t pauses;
    std::size_t requests;
  };
  const FakeVoyage::Script limited{.status = 429};
  // With two keys, two 429 answers use up the first round, and the third request, after the pause,
  // succeeds. Four use up both rounds: one pause, four requests, then the error. A 401 stops after
  // one request although a second key is left.
  const std::vector<Case> cases = {
      {"plain", {}, {"k0"}, std::nullopt, 0, 1},
      {"second key", {limited}, {"k0", "k1"}, std::nullopt, 0, 2},
      {"after the pause", {limited, limited}, {"k0", "k1"}, std::nullopt, 1, 3},
      {"still limited", {limited, limited, limited, limited}, {"k0", "k1"},
       "VoyageAI query embed still rate-limited after backoff", 1, 4},
      {"empty data", {{.data_count = 0}}, {"k0"}, "VoyageAI returned empty embeddings", 0, 1},
      {"401", {{.status = 401, .body = "no"}}, {"k0", "k1"}, "VoyageAI error 401 Unauthorized: no",
       0, 1},
  };
  for (const Case& c : cases) {
    // A new fake and client for each row, so scripts, recorded requests and the key counter start
    // afresh.
    FakeVoyage fake;
    for (const auto& s : c.scripts) fake.push(s);
    RecordingSleeper sleeper;
    VoyageClient client = make_client(fake, c.keys, sleeper);
    LogCapture cap;
    auto r = run(client.embed_query("find me"));
    EXPECT_EQ(r.has_value(), !c.error) << c.name;
    if (r) {
      EXPECT_EQ(*r, vec("find me")) << c.name;
    }
    if (!r && c.error) {
      EXPECT_EQ(r.error().full(), *c.error) << c.name;
    }
    EXPECT_EQ(sleeper.pauses->size(), c.pauses) << c.name;
    if (c.pauses) {
      EXPECT_EQ(sleeper.pauses->front(), std::chrono::seconds(2)) << c.name;
    }
    // The request count separates a switch to the next key from a second round, which the result
    // alone would not show.
    EXPECT_EQ(fake.received().size(), c.requests) << c.name;
    for (const auto& g : fake.received()) {
      EXPECT_EQ(g.shape_error, "") << c.name;
      EXPECT_EQ(g.input_type, "query") << c.name;
      EXPECT_THAT(g.input, ElementsAre("find me")) << c.name;
    }
    const std::string logs = cap.take();
    if (c.pauses) {
      EXPECT_EQ(count_of(logs, "all VoyageAI keys rate-limited on query embed; backing off 2s"), 1);
    }
  }
}

TEST(VoyageClient, QueryTakesTheLastEntry) {
  FakeVoyage fake;
  // Two entries answer a single text. A document call would refuse that count; a query accepts it
  // and takes the second entry, which the fake derives from "extra1".
  fake.push({.data_count = 2});
  VoyageClient client = make_client(fake, {"k"});
  auto r = run(client.embed_query("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, vec("extra1"));
}

TEST(VoyageClient, SharedCounterAcrossCopiesAndCalls) {
  FakeVoyage fake;
  VoyageClient client = make_client(fake, {"k0", "k1", "k2"});
  // The copy points to the same state, so the three calls draw 0, 1 and 2 from one counter,
  // whichever handle or kind of call is used.
  VoyageClient copy = client;
  ASSERT_TRUE(run(client.embed_query("a")));
  ASSERT_TRUE(run(copy.embed_documents(std::vector<std::string>{"b"}, InputType::Document)));
  ASSERT_TRUE(run(client.embed_query("c")));
  std::vector<std::string> keys;
  for (const auto& g : fake.received()) keys.push_back(g.key);
  EXPECT_THAT(keys, ElementsAre("k0", "k1", "k2"));
  EXPECT_EQ(copy.next_key(), 3u);
}

}  // namespace
}  // namespace orvane::embedding
