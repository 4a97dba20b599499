// A fake of the Google Gemini generateContent API on loopback, for tests of the chat-model client
// and of its callers (reranker, MCP tools).
//
// It answers POST /v1beta/models/<model>:generateContent. A request whose shape is wrong (another
// method or path, no `x-goog-api-key` header, a key in the query, a content type other than
// application/json) is answered 400 with the reason. Otherwise the answer is, in this order: the
// fixed status set for the request's key, the next queued reply, or the default reply (a text
// reply "ok" unless replaced).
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

// One scripted answer of a fake chat server.
struct ChatReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  Headers headers;                     // extra response headers
};

class FakeGemini {
 public:
  struct Received {
    std::string method;
    std::string target;   // path and query as sent
    std::string model;    // the path segment between "models/" and ":generateContent", as sent
    std::string api_key;  // the x-goog-api-key header
    Headers headers;
    std::string body;
    std::string shape_error;  // empty when the request had the expected shape
  };

  explicit FakeGemini(std::uint16_t port = 0);

  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }
  // TCP connections accepted so far.
  std::size_t connections() const { return server_.connections(); }

  void push(ChatReply reply);         // queued replies, answered in order
  void set_default(ChatReply reply);  // when the queue is empty
  void set_key_status(const std::string& key, int status, std::string body = "");
  std::vector<Received> received() const;

  // Reply bodies.
  static std::string text_reply(std::string_view text);
  // A reply whose first candidate holds the given parts (each a JSON object text).
  static std::string parts_reply(const std::vector<std::string>& parts_json);
  static std::string error_reply(int code, std::string_view message, std::string_view status);

 private:
  FakeResponse handle(const FakeRequest& req);

  mutable std::mutex mu_;  // guards queue_, default_, key_status_, received_
  std::deque<ChatReply> queue_;
  ChatReply default_;
  std::map<std::string, ChatReply> key_status_;
  std::vector<Received> received_;
  LoopbackHttpServer server_;  // last: it stops before the state above goes away
};

}  // namespace orvane::fakes
