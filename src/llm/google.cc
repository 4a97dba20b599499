/*
 * Speaks the Gemini `generateContent` protocol for plain completions and for tool-calling turns.
 * Both entry points fill a `GeminiRequest` and hand it to `post`, which builds the URL, writes the
 * JSON body, sends it and turns the reply into a `GeminiResponse` or an error. The entry points
 * then reduce the first candidate to a string or a `ToolTurn`. Writers and readers are separate
 * sets of small functions that nest as the JSON does, and the readers skip keys they do not know,
 * so new reply fields do not break parsing.
 */
#include "llm/google.h"

#include "base/base.h"
#include "llm/llm.h"
#include "llm/transport.h"

namespace orvane::llm {

namespace {

using detail::GOOGLE_TARGET;

void write_tool_definition(JsonWriter& w, const ToolDefinition& t) {
  w.begin_object();
  w.key("name");
  w.string(t.name);
  w.key("description");
  w.string(t.description);
  w.key("parameters");
  w.value(t.parameters);
  w.end_object();
}

// Writes one object whose main key depends on which alternative the variant holds. The last branch
// takes `Response` without a test, so a fourth alternative needs its own branch before it, or
// `std::get` throws.
void write_part(JsonWriter& w, const GeminiPart& part) {
  w.begin_object();
  if (const auto* t = std::get_if<GeminiPart::Text>(&part.value)) {
    w.key("text");
    w.string(t->text);
  } else if (const auto* c = std::get_if<GeminiPart::Call>(&part.value)) {
    w.key("functionCall");
    w.begin_object();
    w.key("name");
    w.string(c->call.name);
    // A call without an id is written with `"id": null`, while a response without one leaves the
    // key out.
    w.key("id");
    if (c->call.id) {
      w.string(*c->call.id);
    } else {
      w.null();
    }
    w.key("args");
    w.value(c->call.args);
    w.end_object();
    // The signature goes beside `functionCall` in the part, not inside it, which is also where
    // `read_part` looks for it.
    if (c->thought_signature) {
      w.key("thoughtSignature");
      w.string(*c->thought_signature);
    }
  } else {
    const auto& r = std::get<GeminiPart::Response>(part.value).response;
    w.key("functionResponse");
    w.begin_object();
    w.key("name");
    w.string(r.name);
    if (r.id) {
      w.key("id");
      w.string(*r.id);
    }
    w.key("response");
    w.value(r.response);
    w.end_object();
  }
  w.end_object();
}

// Writes the key as well as the array, so the caller must have an object open.
void write_parts(JsonWriter& w, const std::vector<GeminiPart>& parts) {
  w.key("parts");
  w.begin_array();
  for (const auto& p : parts) write_part(w, p);
  w.end_array();
}

// ---- Reply readers ----

bool read_function_call(JsonReader& r, FunctionCallPart& out) {
  // These flags record which keys were already seen. `name` must occur; `args` may be missing and
  // then stays null, may hold any JSON value, and is an error when it comes twice.
  bool name = false, id = false, args = false;
  out.args = nullptr;
  if (!r.object("struct FunctionCallPart", [&](std::string_view k) {
        if (k == "name") return read_required(r, k, name, out.name, [&](auto& v) { return r.string(v); });
        if (k == "id") return read_optional(r, k, id, out.id, [&](auto& v) { return r.string(v); });
        if (k == "args") {
          if (args) return r.duplicate(k);
          args = true;
          return r.value(out.args);
        }
        return r.skip();
      })) {
    return false;
  }
  if (!name) return r.missing("name");
  return true;
}

bool read_part(JsonReader& r, ResponsePart& out) {
  bool text = false, call = false, sig = false;
  return r.object("struct ResponsePart", [&](std::string_view k) {
    if (k == "text") return read_optional(r, k, text, out.text, [&](auto& v) { return r.string(v); });
    if (k == "functionCall") {
      return read_optional(r, k, call, out.function_call, [&](auto& v) { return read_function_call(r, v); });
    }
    if (k == "thoughtSignature") {
      return read_optional(r, k, sig, out.thought_signature, [&](auto& v) { return r.string(v); });
    }
    return r.skip();
  });
}

// `parts` is a plain vector, not an optional, so the duplicate and null cases are handled by hand.
// A null leaves it empty, just as a missing key does.
bool read_content(JsonReader& r, CandidateContent& out) {
  bool parts = false;
  return r.object("struct CandidateContent", [&](std::string_view k) {
    if (k == "parts") {
      if (parts) return r.duplicate(k);
      parts = true;
      if (r.null_next()) return true;
      return r.array([&] {
        // The element is appended first and filled in place. A failure can leave it half read, but
        // `read_gemini_response` then drops the whole result.
        out.parts.emplace_back();
        return read_part(r, out.parts.back());
      });
    }
    return r.skip();
  });
}

bool read_candidate(JsonReader& r, Candidate& out) {
  bool content = false;
  return r.object("struct Candidate", [&](std::string_view k) {
    if (k == "content") {
      return read_optional(r, k, content, out.content, [&](auto& v) { return read_content(r, v); });
    }
    return r.skip();
  });
}

// Counts that are absent stay unset here; `log_gemini_cache_metrics` turns them into 0.
bool read_usage(JsonReader& r, UsageMetadata& out) {
  bool p = false, c = false, cached = false;
  auto u32 = [&](std::uint32_t& v) { return r.u32(v); };
  return r.object("struct UsageMetadata", [&](std::string_view k) {
    if (k == "promptTokenCount") return read_optional(r, k, p, out.prompt_token_count, u32);
    if (k == "candidatesTokenCount") return read_optional(r, k, c, out.candidates_token_count, u32);
    if (k == "cachedContentTokenCount") {
      return read_optional(r, k, cached, out.cached_content_token_count, u32);
    }
    return r.skip();
  });
}

bool read_error(JsonReader& r, GeminiError& out) {
  bool message = false;
  if (!r.object("struct GeminiError", [&](std::string_view k) {
        if (k == "message") {
          return read_required(r, k, message, out.message, [&](auto& v) { return r.string(v); });
        }
        return r.skip();
      })) {
    return false;
  }
  // An error object without a message fails the whole parse, so `post` can use `error->message`
  // without a further check.
  if (!message) return r.missing("message");
  return true;
}

// Logs a redacted preview of the body on failure and returns the parser's error under a label. The
// caller's `warning` text changes the log line alone; the returned error reads the same for both
// kinds of request.
Result<GeminiResponse> parse_with_warning(std::string_view body, std::string_view warning) {
  auto parsed = read_gemini_response(body);
  if (parsed) return parsed;
  log::warn(GOOGLE_TARGET, warning, {{"body_preview", redact_key_values(detail::body_preview(body))}});
  return make_error(Error::labelled("failed to parse Gemini response JSON", parsed.error()));
}

// The unreserved characters of RFC 3986, compared as ASCII ranges so that the locale plays no
// part, as it would with `isalnum`.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Sends one request; applies status, parse and error-object checks in that order.
platform::Task<Result<GeminiResponse>> post(const GeminiRequest& request, std::string_view api_key,
                                            const LlmClient& client, bool tool_call) {
  // Built before anything else, so a bad model name fails without any network traffic.
  auto url = gemini_generate_url(client.gemini_base_url, client.model);
  if (!url) co_return std::unexpected(std::move(url.error()));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  // The key travels in a header, which keeps it out of the URL.
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", std::string(api_key)}};
  req.body = write_gemini_request(request);
  auto res = co_await client.http.send(std::move(req));
  if (!res) {
    detail::TransportFailure tf = detail::describe_transport_error(res.error());
    if (res.error().kind() == ErrorKind::kBodyRead) {
      // The head arrived: the failure (the body cap or the time-out included) is the body's.
      co_return make_error(Error::labelled("failed to read Gemini response body", std::move(tf.cause)));
    }
    co_return make_error(
        Error::labelled(tool_call ? "Gemini tool-calling HTTP request failed" : "Gemini HTTP request failed",
                        std::move(tf.cause)));
  }
  // Repaired before use, because the text goes both into the error message below and into the JSON
  // parser.
  const std::string body = text::to_valid_utf8(res->body);
  // Checked before parsing, so an HTML page sent with a 502 is reported as HTTP 502 and not as
  // broken JSON.
  if (res->status < 200 || res->status > 299) {
    co_return make_error("Gemini API returned HTTP " + detail::status_text(res->status) + ": " + body);
  }
  auto parsed = tool_call ? parse_gemini_tool_response(body) : parse_gemini_response(body);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // A reply with a 2xx status can still carry an error object. It ends the call here, so metrics
  // are logged for successful replies alone.
  if (parsed->error) co_return make_error("Gemini API error: " + parsed->error->message);
  log_gemini_cache_metrics(parsed->usage_metadata);
  co_return std::move(*parsed);
}

}  // namespace

// Optional members that are unset leave no key behind: a request from `gemini_complete` has
// neither `tools` nor `tool_config`, and has `response_mime_type` in JSON mode alone. The key
// spellings are part of the wire format, mixed styles included.
std::string write_gemini_request(const GeminiRequest& request) {
  JsonWriter w;
  w.begin_object();
  w.key("system_instruction");
  w.begin_object();
  write_parts(w, request.system_instruction.parts);
  w.end_object();
  w.key("contents");
  w.begin_array();
  for (const auto& c : request.contents) {
    w.begin_object();
    w.key("role");
    w.string(c.role);
    write_parts(w, c.parts);
    w.end_object();
  }
  w.end_array();
  w.key("generation_config");
  w.begin_object();
  w.key("temperature");
  w.f32(request.generation_config.temperature);
  if (request.generation_config.response_mime_type) {
    w.key("response_mime_type");
    w.string(*request.generation_config.response_mime_type);
  }
  w.end_object();
  if (request.tools) {
    w.key("tools");
    w.begin_array();
    for (const auto& t : *request.tools) {
      w.begin_object();
      w.key("functionDeclarations");
      w.begin_array();
      // All declarations of one `GeminiTool` share one array: tools a and b in it give
      // `[{"functionDeclarations": [a, b]}]`, not two entries.
      for (const auto& d : t.function_declarations) write_tool_definition(w, d);
      w.end_array();
      w.end_object();
    }
    w.end_array();
  }
  if (request.tool_config) {
    w.key("tool_config");
    w.begin_object();
    w.key("functionCallingConfig");
    w.begin_object();
    w.key("mode");
    w.string(request.tool_config->mode);
    w.end_object();
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// Reads the body in one pass. `finish` runs once the outer object has been read, and both must
// succeed; otherwise the partly filled `out` is dropped and the reader's error is returned as
// `kCorrupt`. All three top-level keys may be absent, so `{}` is a valid reply with nothing set.
Result<GeminiResponse> read_gemini_response(std::string_view body) {
  JsonReader r(body);
  GeminiResponse out;
  bool candidates = false, usage = false, error = false;
  const bool ok = r.object("struct GeminiResponse", [&](std::string_view k) {
    if (k == "candidates") {
      return read_optional(r, k, candidates, out.candidates, [&](std::vector<Candidate>& v) {
        return r.array([&] {
          v.emplace_back();
          return read_candidate(r, v.back());
        });
      });
    }
    if (k == "usageMetadata") {
      return read_optional(r, k, usage, out.usage_metadata, [&](auto& v) { return read_usage(r, v); });
    }
    if (k == "error") {
      return read_optional(r, k, error, out.error, [&](auto& v) { return read_error(r, v); });
    }
    return r.skip();
  }) && r.finish();
  if (!ok) return make_error(r.error(), ErrorKind::kCorrupt);
  return out;
}

Result<GeminiResponse> parse_gemini_response(std::string_view body) {
  return parse_with_warning(body, "Gemini response parse failed");
}

Result<GeminiResponse> parse_gemini_tool_response(std::string_view body) {
  return parse_with_warning(body, "Gemini tool-call response parse failed");
}

void log_gemini_cache_metrics(const std::optional<UsageMetadata>& usage) {
  // No usage block means no log line, whereas a block with missing counts is logged with zeros in
  // their place.
  if (!usage) return;
  const std::uint32_t prompt = usage->prompt_token_count.value_or(0);
  const std::uint32_t completion = usage->candidates_token_count.value_or(0);
  const std::uint32_t cached = usage->cached_content_token_count.value_or(0);
  log::info(GOOGLE_TARGET, "gemini cache metrics",
            {{"prompt_tokens", prompt},
             {"completion_tokens", completion},
             {"cached_tokens", cached},
             {"cache_hit_pct", detail::cache_hit_pct(cached, prompt)}});
}

// Gives one content per message, in the same order. Three kinds of message map to two roles:
// assistant tool calls become "model", while user text and tool results both become "user".
std::vector<GeminiContent> gemini_contents_from_history(const std::vector<ChatMessage>& history) {
  std::vector<GeminiContent> out;
  out.reserve(history.size());
  for (const ChatMessage& m : history) {
    GeminiContent c;
    if (const auto* u = std::get_if<ChatMessage::User>(&m.value)) {
      c.role = "user";
      c.parts.push_back({GeminiPart::Text{u->text}});
    } else if (const auto* a = std::get_if<ChatMessage::AssistantToolCalls>(&m.value)) {
      c.role = "model";
      for (const MessagePart& p : a->calls) {
        // The inner braces fill name, id and args by position, and the signature follows outside
        // them. `MessagePart` has the signature before the args, so the order here differs from
        // the one used when calls are read back. Keeping the signature lets a later turn return it
        // with its call.
        c.parts.push_back({GeminiPart::Call{{p.name, p.call_id, p.args}, p.thought_signature}});
      }
    } else {
      c.role = "user";
      for (const ToolReply& t : std::get<ChatMessage::ToolResults>(m.value).replies) {
        // The result is wrapped as `{"result": ...}`, so the response is an object whatever the
        // tool returned.
        Json response = Json::object();
        response["result"] = t.result;
        c.parts.push_back({GeminiPart::Response{{t.name, t.call_id, std::move(response)}}});
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Builds the request URL with the model as one path segment. Fails with `kInvalidArgument` on
// characters that could alter the URL's structure, and percent-encodes other bytes outside the
// unreserved set.
Result<std::string> gemini_generate_url(std::string_view base_url, std::string_view model) {
  std::string segment;
  for (unsigned char c : model) {
    // Refused instead of encoded: a slash would add a path segment, `?` or `#` would end the path,
    // and `%` could pass for an escape already made.
    if (c == '/' || c == '?' || c == '#' || c == '%') {
      return make_error("Gemini model name must not contain '/', '?', '#' or '%'",
                        ErrorKind::kInvalidArgument);
    }
    if (is_unreserved(c)) {
      segment += static_cast<char>(c);
    } else {
      // Each byte becomes two hex digits, high half first. A colon is 0x3A, so the halves 3 and A
      // give `%3A`; a two-byte UTF-8 character gives two escapes. `c` must stay unsigned, or bytes
      // above 0x7F would index outside the table.
      static constexpr char kHex[] = "0123456789ABCDEF";
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 0xF];
    }
  }
  // Trailing slashes are dropped, however many there are, because the path added below begins with
  // its own.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1beta/models/" + segment + ":generateContent";
}

platform::Task<Result<std::string>> gemini_complete(std::string_view system, std::string_view user,
                                                    std::string_view api_key, const LlmClient& client,
                                                    float temperature, bool json_mode) {
  GeminiRequest request;
  request.system_instruction.parts.push_back({GeminiPart::Text{std::string(system)}});
  GeminiContent content;
  content.role = "user";
  content.parts.push_back({GeminiPart::Text{std::string(user)}});
  request.contents.push_back(std::move(content));
  request.generation_config.temperature = temperature;
  if (json_mode) request.generation_config.response_mime_type = "application/json";

  // `post` takes `request` by reference. It lives in this coroutine's frame, which lasts until the
  // await is done.
  auto response = co_await post(request, api_key, client, false);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The first part of the first candidate only; an absent text anywhere is the empty reply.
  if (response->candidates && !response->candidates->empty()) {
    const Candidate& first = response->candidates->front();
    // Each level is tested before it is read, since the content, the parts and the text can all be
    // missing from a reply that parsed well.
    if (first.content && !first.content->parts.empty() && first.content->parts.front().text) {
      co_return *first.content->parts.front().text;
    }
  }
  co_return std::string();
}

// Runs one turn of a tool conversation and returns either the calls the model asked for or its
// text. It does not run the tools; their results come back through `history` on a later call.
platform::Task<Result<ToolTurn>> gemini_complete_with_tools(std::string_view system,
                                                            const std::vector<ChatMessage>& history,
                                                            const std::vector<ToolDefinition>& tools,
                                                            std::string_view api_key, const LlmClient& client,
                                                            float temperature, bool force_tool) {
  GeminiRequest request;
  request.system_instruction.parts.push_back({GeminiPart::Text{std::string(system)}});
  request.contents = gemini_contents_from_history(history);
  request.generation_config.temperature = temperature;
  request.tools = std::vector<GeminiTool>{GeminiTool{tools}};
  // "ANY" makes the model call a tool, while "AUTO" lets it choose between a call and text.
  request.tool_config = ToolConfig{force_tool ? "ANY" : "AUTO"};

  auto response = co_await post(request, api_key, client, true);
  if (!response) co_return std::unexpected(std::move(response.error()));
  std::vector<MessagePart> calls;
  std::vector<std::string> texts;
  if (response->candidates && !response->candidates->empty() && response->candidates->front().content) {
    for (ResponsePart& p : response->candidates->front().content->parts) {
      // A part holding both a call and text counts as a call, and its text is dropped. Parts with
      // neither are passed over.
      if (p.function_call) {
        calls.push_back({std::move(p.function_call->name), std::move(p.function_call->id),
                         std::move(p.thought_signature), std::move(p.function_call->args)});
      } else if (p.text) {
        texts.push_back(std::move(*p.text));
      }
    }
  }
  // Calls win over text: parts "a", a call, "b" return the call alone, while parts "a" and "b"
  // return the two texts joined by a newline. A reply without candidates ends up as a text turn
  // with no texts to join.
  if (!calls.empty()) co_return ToolTurn{ToolTurn::ToolCalls{std::move(calls)}};
  co_return ToolTurn{ToolTurn::Text{text::join(texts, "\n")}};
}

}  // namespace orvane::llm
