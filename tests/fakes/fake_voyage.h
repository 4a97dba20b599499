// A fake of the Voyage AI embeddings API on loopback, for tests of the embedding client and, through
// the `fake_voyage` executable, of the whole binary.
//
// It checks each request's exact shape (POST to the embeddings path, "Authorization: Bearer <key>",
// content type application/json, a compact JSON body with exactly the members model, input,
// input_type in that order) and answers 400 with the reason when the shape is wrong. Otherwise it
// returns `vector_for(text)` for every input text, unless a key is set to a fixed status or a
// scripted answer is queued.
//
// Thread safety: all members may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/loopback_http_server.h"

namespace orvane::fakes {

class FakeVoyage {
 public:
  struct Options {
    std::size_t dim = 4;
    std::string path = "/v1/embeddings";
  };

  // One scripted answer, used by the next request that reaches the script (after key statuses).
  struct Script {
    int status = 200;                       // a status other than 200 answers with `body`
    std::string body;                       // for non-200 answers
    std::optional<std::size_t> data_count;  // a 200 with this many entries instead of one per text
    bool reverse_order = false;             // entries in reverse order with their "index" members
    std::chrono::milliseconds delay{0};
    std::optional<std::string> raw_body;  // a 200 with exactly this body
  };

  struct Received {
    std::string key;  // from the Authorization header
    std::string model;
    std::vector<std::string> input;
    std::string input_type;
    std::string shape_error;  // empty when the request had the expected shape
  };

  explicit FakeVoyage(Options options, std::uint16_t port = 0);
  FakeVoyage() : FakeVoyage(Options{}) {}

  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }

  // Every request with this key answers `status` (e.g. 429), before any script.
  void set_key_status(const std::string& key, int status, std::string body = "");
  void clear_key_status(const std::string& key);
  void push(Script script);
  // Every answer that a script gives no delay of its own waits this long (0: none), so a test can
  // hold an index run in its embedding stage.
  void set_delay(std::chrono::milliseconds delay);

  std::vector<Received> received() const;
  std::vector<FakeRequest> raw_requests() const { return server_.requests(); }

  // The deterministic vector of a text.
  static std::vector<float> vector_for(std::string_view text, std::size_t dim);

 private:
  FakeResponse handle(const FakeRequest& req);

  Options options_;
  mutable std::mutex mu_;  // guards key_status_, scripts_, delay_, received_
  std::map<std::string, std::pair<int, std::string>> key_status_;
  std::deque<Script> scripts_;
  std::chrono::milliseconds delay_{0};
  std::vector<Received> received_;
  LoopbackHttpServer server_;  // last: it stops before the state above goes away
};

}  // namespace orvane::fakes
