/*
 * Scripts the replies of a Gemini-style chat endpoint and keeps the requests it got for the test
 * to inspect. Server threads enter through handle, which checks the shape without the lock, then
 * records the request and picks its reply in one locked step. Tests script replies through push
 * and the setters, which share that state under mu_. The static builders only make bodies and
 * touch no state.
 */
#include "tests/fakes/fake_gemini.h"

#include <nlohmann/json.hpp>

namespace orvane::fakes {

using nlohmann::ordered_json;

// The handler can run as soon as server_ is built, since its threads start in its constructor; by
// then the members declared before it, default_ included, are ready.
FakeGemini::FakeGemini(std::uint16_t port)
    : default_{200, text_reply("ok")}, server_([this](const FakeRequest& r) { return handle(r); }, port) {}

void FakeGemini::push(ChatReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeGemini::set_default(ChatReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeGemini::set_key_status(const std::string& key, int status, std::string body) {
  std::lock_guard lock(mu_);
  key_status_[key] = ChatReply{status, std::move(body)};
}

std::vector<FakeGemini::Received> FakeGemini::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FakeGemini::text_reply(std::string_view text) {
  ordered_json part{{"text", text}};
  return parts_reply({part.dump()});
}

// The parts are joined as text without parsing, so each must already be valid JSON; an empty list
// gives an empty parts array.
std::string FakeGemini::parts_reply(const std::vector<std::string>& parts_json) {
  std::string parts;
  for (const auto& p : parts_json) {
    if (!parts.empty()) parts += ',';
    parts += p;
  }
  return R"({"candidates":[{"content":{"role":"model","parts":[)" + parts +
         R"(]},"finishReason":"STOP","index":0}],"modelVersion":"fake"})";
}

std::string FakeGemini::error_reply(int code, std::string_view message, std::string_view status) {
  return ordered_json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

namespace {

std::string check_shape(const FakeRequest& req, FakeGemini::Received& rec) {
  constexpr std::string_view kPrefix = "/v1beta/models/";
  constexpr std::string_view kSuffix = ":generateContent";
  if (req.method != "POST") return "method must be POST, got " + req.method;
  std::string_view path = req.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    return "the request must carry no query";
  }
  // The prefix has 15 characters and the suffix 16, so a path needs at least 32 to hold a model
  // name. For /v1beta/models/m:generateContent the substr below takes 1 character from offset 15,
  // which is "m".
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
      path.size() <= kPrefix.size() + kSuffix.size()) {
    return "path must be /v1beta/models/<model>:generateContent";
  }
  rec.model = std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  if (rec.model.find('/') != std::string::npos) return "model must be one path segment";
  rec.api_key = req.header("x-goog-api-key");
  if (rec.api_key.empty()) return "missing x-goog-api-key header";
  if (req.header("Content-Type") != "application/json") {
    return "content type must be application/json, got " + req.header("Content-Type");
  }
  try {
    [[maybe_unused]] const ordered_json parsed = ordered_json::parse(req.body);
  } catch (const std::exception& e) {
    return std::string("body is not JSON: ") + e.what();
  }
  return {};
}

}  // namespace

FakeResponse FakeGemini::handle(const FakeRequest& req) {
  Received rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.headers = req.headers;
  rec.body = req.body;
  rec.shape_error = check_shape(req, rec);
  ChatReply reply;
  {
    std::lock_guard lock(mu_);
    // Badly shaped requests are recorded too, with their shape_error, but return before they can
    // use up a queued reply.
    received_.push_back(rec);
    if (!rec.shape_error.empty()) {
      return FakeResponse{400, {}, error_reply(400, rec.shape_error, "INVALID_ARGUMENT")};
    }
    // A key with a fixed status leaves the queue untouched, so replies meant for other keys keep
    // their order.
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
