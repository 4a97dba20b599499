// A fake of an OpenAI-style chat-completions API on loopback, for tests of the chat-model client
// and of its callers (reranker, MCP tools).
//
// It answers POST to its path (default "/v1/chat/completions"). A request whose shape is wrong
// (another method or path, no "Authorization: Bearer <key>" header, a content type other than
// application/json, a body that is not JSON) is answered 400 with the reason. Otherwise the answer
// is, in this order: the fixed status set for the request's key, the next queued reply, or the
// default reply (a text reply "ok" unless replaced).
//
// Thread safety: all members may be called from any thread while the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_gemini.h"  // ChatReply
#include "tests/fakes/loopback_http_server.h"

namespace orvane::fakes {

class FakeOpenAI {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string api_key;  // after "Bearer "
    Headers headers;
    std::string body;
    std::string shape_error;  // empty when the request had the expected shape
  };

  explicit FakeOpenAI(std::string path = "/v1/chat/completions", std::uint16_t port = 0);

  std::string base_url() const { return server_.base_url(); }  // "http://127.0.0.1:<port>"
  std::uint16_t port() const { return server_.port(); }
  std::size_t connections() const { return server_.connections(); }

  void push(ChatReply reply);
  void set_default(ChatReply reply);
  void set_key_status(const std::string& key, int status, std::string body = "");
  std::vector<Received> received() const;

  // Reply bodies.
  static std::string text_reply(std::string_view content);
  // A reply whose first choice's message holds these tool calls: (id, name, arguments text).
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  static std::string tool_calls_reply(const std::vector<Call>& calls);
  static std::string error_reply(std::string_view message);

  // Reading a received request, for transcripts of tool-calling conversations.
  struct Message {
    std::string role;
    std::string content;           // "" when absent or null
    std::string tool_call_id;      // of a tool result
    std::vector<Call> tool_calls;  // of an assistant turn
  };
  // The request body's "messages" in order; empty when the body holds none.
  static std::vector<Message> messages_of(const Received& request);
  // A string member of the request body ("tool_choice", "prompt_cache_key"); "" when absent.
  static std::string string_member(const Received& request, std::string_view key);

 private:
  FakeResponse handle(const FakeRequest& req);

  std::string path_;
  mutable std::mutex mu_;  // guards queue_, default_, key_status_, received_
  std::deque<ChatReply> queue_;
  ChatReply default_;
  std::map<std::string, ChatReply> key_status_;
  std::vector<Received> received_;
  LoopbackHttpServer server_;  // last: it stops before the state above goes away
};

}  // namespace orvane::fakes
