/*
 * Plays an OpenAI-style chat endpoint whose answers a test scripts, and reads the recorded
 * requests back into plain structs. A request goes from the server to handle, which checks its
 * shape, records it and picks a reply under mu_, the same lock that push, the setters and received
 * take. The static reply builders produce bodies to pass to push or set_default. messages_of and
 * string_member work on copies from received and need no lock.
 */
#include "tests/fakes/fake_openai.h"

#include <nlohmann/json.hpp>

namespace orvane::fakes {

using nlohmann::ordered_json;

// server_ comes last because its threads may call handle at once, and handle reads path_ and
// default_.
FakeOpenAI::FakeOpenAI(std::string path, std::uint16_t port)
    : path_(std::move(path)),
      default_{200, text_reply("ok")},
      server_([this](const FakeRequest& r) { return handle(r); }, port) {}

void FakeOpenAI::push(ChatReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeOpenAI::set_default(ChatReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeOpenAI::set_key_status(const std::string& key, int status, std::string body) {
  std::lock_guard lock(mu_);
  key_status_[key] = ChatReply{status, std::move(body)};
}

std::vector<FakeOpenAI::Received> FakeOpenAI::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FakeOpenAI::text_reply(std::string_view content) {
  // The braces around the choice object make "choices" an array with one element; with one pair
  // fewer it would become a plain object.
  ordered_json out{{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"model", "fake"},
                   {"choices",
                    {{{"index", 0},
                      {"message", {{"role", "assistant"}, {"content", content}}},
                      {"finish_reason", "stop"}}}}};
  return out.dump();
}

std::string FakeOpenAI::tool_calls_reply(const std::vector<Call>& calls) {
  ordered_json list = ordered_json::array();
  for (const Call& c : calls) {
    // The arguments go out as a JSON string and are not parsed, so a test can also send arguments
    // that are not valid JSON.
    list.push_back(
        {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  ordered_json out{{"id", "chatcmpl-fake"},
                   {"choices",
                    {{{"index", 0},
                      {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}},
                      {"finish_reason", "tool_calls"}}}}};
  return out.dump();
}

std::string FakeOpenAI::error_reply(std::string_view message) {
  return ordered_json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

std::vector<FakeOpenAI::Message> FakeOpenAI::messages_of(const Received& request) {
  std::vector<Message> out;
  // With exceptions off, a body that does not parse gives a discarded value, for which is_object()
  // is false, so the result is an empty list instead of a throw.
  const ordered_json body = ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  // Checks that the member exists before using operator[], which on a const object requires the
  // key to be present. A null or non-string member reads as "".
  auto text = [](const ordered_json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  for (const ordered_json& m : body["messages"]) {
    // Entries that are not objects are dropped, so a position in the result can be lower than the
    // position in the body.
    if (!m.is_object()) continue;
    Message msg{text(m, "role"), text(m, "content"), text(m, "tool_call_id"), {}};
    if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (const ordered_json& c : m["tool_calls"]) {
        // contains() is false for anything but an object, so a malformed call still adds an entry,
        // with empty strings for what could not be read.
        const ordered_json f = c.contains("function") ? c["function"] : ordered_json::object();
        msg.tool_calls.push_back({text(c, "id"), text(f, "name"), text(f, "arguments")});
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::string FakeOpenAI::string_member(const Received& request, std::string_view key) {
  const ordered_json body = ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return "";
  auto it = body.find(std::string(key));
  // A body that is not a JSON object, an absent key and a value that is not a string all give "",
  // so callers cannot tell them apart.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeResponse FakeOpenAI::handle(const FakeRequest& req) {
  Received rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.headers = req.headers;
  rec.body = req.body;
  const std::string auth = req.header("Authorization");
  // The first mismatch decides the reason. The target is compared whole, so a query string after
  // the right path is a mismatch too.
  if (req.method != "POST") {
    rec.shape_error = "method must be POST, got " + req.method;
  } else if (req.target != path_) {
    rec.shape_error = "path must be " + path_ + ", got " + req.target;
  } else if (!auth.starts_with("Bearer ")) {
    rec.shape_error = "missing Bearer authorization";
  } else if (req.header("Content-Type") != "application/json") {
    rec.shape_error = "content type must be application/json, got " + req.header("Content-Type");
  } else {
    // Skips the 7 characters of "Bearer ", so "Bearer abc" gives "abc". The key stays empty in
    // requests that failed an earlier check.
    rec.api_key = auth.substr(7);
    try {
      [[maybe_unused]] const ordered_json parsed = ordered_json::parse(req.body);
    } catch (const std::exception& e) {
      rec.shape_error = std::string("body is not JSON: ") + e.what();
    }
  }
  ChatReply reply;
  {
    std::lock_guard lock(mu_);
    // Recording and choosing the reply share one lock, so with concurrent requests the order in
    // received_ is also the order in which queued replies were handed out.
    received_.push_back(rec);
    if (!rec.shape_error.empty()) return FakeResponse{400, {}, error_reply(rec.shape_error)};
    if (auto it = key_status_.find(rec.api_key); it != key_status_.end()) {
      reply = it->second;
    } else if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else {
      reply = default_;
    }
  }
  return FakeResponse{reply.status, reply.headers, reply.body, reply.delay};
}

}  // namespace orvane::fakes
