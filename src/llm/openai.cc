/*
 * Speaks the OpenAI-style chat-completions format: it builds the request JSON, sends it and turns
 * the reply into plain text or a tool-calling turn. Both operations fill an OpenAIChatRequest and
 * await one shared send routine, which serializes it, checks transport, status, JSON and error
 * object, and returns the parsed reply. The reply is read by nested callbacks over a single
 * JsonReader, one function per object, which skip unknown members. Each operation then looks at
 * the first choice only. No state is kept between calls.
 */
#include "llm/openai.h"

#include "base/base.h"
#include "llm/llm.h"
#include "llm/transport.h"

namespace orvane::llm {

namespace {

using detail::OPENAI_TARGET;

// Writes one earlier tool call back into the conversation. The arguments go out as a JSON string
// that itself contains JSON text, not as a nested object: {"a":1} is sent as "{\"a\":1}".
void write_tool_call(JsonWriter& w, const ToolCallMessage& c) {
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("type");
  w.string(c.type);
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(c.function.name);
  w.key("arguments");
  w.string(c.function.arguments);
  w.end_object();
  w.end_object();
}

// The form, not the role, decides which members are written, so whoever builds a message must set
// both consistently. A plain message or tool result without content gets an empty string.
void write_message(JsonWriter& w, const OpenAIMessage& m) {
  w.begin_object();
  w.key("role");
  w.string(m.role);
  switch (m.form) {
    case OpenAIMessage::Form::kPlain:
      w.key("content");
      w.string(m.content.value_or(""));
      break;
    case OpenAIMessage::Form::kAssistantToolTurn:
      w.key("content");
      // Here absent content is written as an explicit null, unlike in the other two forms. Turns
      // built by openai_messages_from_history take this path, because they set no content.
      if (m.content) {
        w.string(*m.content);
      } else {
        w.null();
      }
      w.key("tool_calls");
      w.begin_array();
      for (const auto& c : m.tool_calls) write_tool_call(w, c);
      w.end_array();
      break;
    case OpenAIMessage::Form::kToolResult:
      w.key("tool_call_id");
      w.string(m.tool_call_id);
      w.key("content");
      w.string(m.content.value_or(""));
      break;
  }
  w.end_object();
}

// ---- Reply readers ----

auto string_reader(JsonReader& r) {
  // The returned callable refers to the reader, so it must not outlive it; the callers below use
  // it at once within the same read.
  return [&r](std::string& v) { return r.string(v); };
}

// Members may come in any order, so whether one is absent is known only after the whole object has
// been read. The flags carry that answer to the checks at the end.
bool read_tool_call_function(JsonReader& r, ToolCallFunction& out) {
  bool name = false, arguments = false;
  if (!r.object("struct ToolCallFunction", [&](std::string_view k) {
        if (k == "name") return read_required(r, k, name, out.name, string_reader(r));
        if (k == "arguments") return read_required(r, k, arguments, out.arguments, string_reader(r));
        return r.skip();
      })) {
    return false;
  }
  // The checks run in a fixed order: for an empty object the error names "name", not "arguments".
  if (!name) return r.missing("name");
  if (!arguments) return r.missing("arguments");
  return true;
}

// All three members are required, so a reply whose tool call lacks an id fails to parse as a whole
// instead of yielding a call that no later tool result could refer to.
bool read_tool_call(JsonReader& r, ToolCallMessage& out) {
  bool id = false, type = false, function = false;
  if (!r.object("struct ToolCallMessage", [&](std::string_view k) {
        if (k == "id") return read_required(r, k, id, out.id, string_reader(r));
        if (k == "type") return read_required(r, k, type, out.type, string_reader(r));
        if (k == "function") {
          return read_required(r, k, function, out.function,
                               [&](auto& v) { return read_tool_call_function(r, v); });
        }
        return r.skip();
      })) {
    return false;
  }
  if (!id) return r.missing("id");
  if (!type) return r.missing("type");
  if (!function) return r.missing("function");
  return true;
}

// Neither member is required: a text answer may come without tool calls and a tool-calling answer
// without content. An empty object therefore reads successfully, and the callers must test both
// fields before use.
bool read_choice_message(JsonReader& r, ChoiceMessage& out) {
  bool content = false, calls = false;
  return r.object("struct ChoiceMessage", [&](std::string_view k) {
    if (k == "content") return read_optional(r, k, content, out.content, string_reader(r));
    if (k == "tool_calls") {
      return read_optional(r, k, calls, out.tool_calls, [&](std::vector<ToolCallMessage>& v) {
        return r.array([&] {
          // The element is added first and filled in place. If reading it fails, a half-filled
          // entry remains in the vector, but parse_chat_response then returns an error and
          // discards the whole result.
          v.emplace_back();
          return read_tool_call(r, v.back());
        });
      });
    }
    return r.skip();
  });
}

// Because the message is required here, both operations can use the first choice's message without
// a presence check.
bool read_choice(JsonReader& r, Choice& out) {
  bool message = false;
  if (!r.object("struct Choice", [&](std::string_view k) {
        if (k == "message") {
          return read_required(r, k, message, out.message,
                               [&](auto& v) { return read_choice_message(r, v); });
        }
        return r.skip();
      })) {
    return false;
  }
  if (!message) return r.missing("message");
  return true;
}

// Every count is optional, and so is the nested details object; log_openai_cache_metrics supplies
// zeros for what is absent. A malformed count still fails the read, and with it the whole reply.
bool read_usage(JsonReader& r, Usage& out) {
  bool p = false, c = false, d = false;
  auto u32 = [&](std::uint32_t& v) { return r.u32(v); };
  return r.object("struct Usage", [&](std::string_view k) {
    if (k == "prompt_tokens") return read_optional(r, k, p, out.prompt_tokens, u32);
    if (k == "completion_tokens") return read_optional(r, k, c, out.completion_tokens, u32);
    if (k == "prompt_tokens_details") {
      return read_optional(r, k, d, out.prompt_tokens_details, [&](PromptTokensDetails& v) {
        bool cached = false;
        return r.object("struct PromptTokensDetails", [&](std::string_view k2) {
          if (k2 == "cached_tokens") return read_optional(r, k2, cached, v.cached_tokens, u32);
          return r.skip();
        });
      });
    }
    return r.skip();
  });
}

// The message is mandatory because post builds its own error text from it; other members of the
// error object are skipped.
bool read_error(JsonReader& r, OpenAIError& out) {
  bool message = false;
  if (!r.object("struct OpenAIError", [&](std::string_view k) {
        if (k == "message") return read_required(r, k, message, out.message, string_reader(r));
        return r.skip();
      })) {
    return false;
  }
  if (!message) return r.missing("message");
  return true;
}

// Selects the log events and error wording in post. It does not alter the request, whose content
// is settled by the caller.
enum class Flow { kCompletion, kToolCall };

// Sends one request; applies status, parse and error-object checks in that order, with the log
// events of each flow.
platform::Task<Result<ChatResponse>> post(const OpenAIChatRequest& request, std::string_view api_key,
                                          const LlmClient& client, Flow flow) {
  const std::string url = openai_chat_url(client.openai_base_url);
  // The log events use this form of the address, while the request itself uses the full one.
  const std::string log_url = detail::url_for_log(url);
  const bool tools = flow == Flow::kToolCall;
  // Serialized before logging so that the tool-call event can report the size of the body in
  // bytes.
  std::string body = write_openai_request(request);
  if (tools) {
    log::info(OPENAI_TARGET, "openai tool-call request",
              {{"url", log_url},
               {"model", client.model},
               {"tool_count", request.tools ? request.tools->size() : 0},
               {"force_tool_use", request.tool_choice.has_value()},
               {"request_bytes", body.size()}});
  } else {
    log::info(
        OPENAI_TARGET, "openai completion request",
        {{"url", log_url}, {"model", client.model}, {"structured", request.response_format.has_value()}});
  }
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
  // The body is moved only now, after the log event above has read its size.
  req.body = std::move(body);
  auto res = co_await client.http.send(std::move(req));
  if (!res) {
    // Described once ahead of the branch, since both failure paths below attach the resulting
    // cause to their error.
    detail::TransportFailure tf = detail::describe_transport_error(res.error());
    if (res.error().kind() == ErrorKind::kBodyRead) {
      // The head arrived: the failure (the body cap or the time-out included) is the body's.
      co_return make_error(Error::labelled("failed to read OpenAI response body", std::move(tf.cause)));
    }
    log::error(
        OPENAI_TARGET,
        tools ? "openai tool-call: connection-level failure" : "openai completion: connection-level failure",
        {{"url", log_url},
         {"model", client.model},
         {"error", tf.cause.text()},
         {"error_debug", tf.debug},
         {"is_timeout", tf.is_timeout},
         {"is_connect", tf.is_connect}});
    co_return make_error(
        Error::labelled(tools ? "OpenAI tool-calling HTTP request failed" : "OpenAI HTTP request failed",
                        std::move(tf.cause)));
  }
  // Converted before anything else touches it, so the log events, the error messages and the
  // parser all work on the same valid UTF-8 text.
  const std::string text = text::to_valid_utf8(res->body);
  // Status comes before parsing because an error reply need not be JSON at all; a proxy may answer
  // with an HTML page, for instance.
  if (res->status < 200 || res->status > 299) {
    const std::string status = detail::status_text(res->status);
    log::error(OPENAI_TARGET, tools ? "openai tool-call HTTP error" : "openai completion HTTP error",
               {{"url", log_url},
                {"model", client.model},
                {"status", status},
                {"response_body", redact_key_values(text)}});
    // Status and body belong in the outermost message: is_rate_limit_error searches that text for
    // 429 and its companion words, and rotate uses the answer to decide whether the key gets a
    // second attempt. Moving them into a cause would change the retry behaviour.
    co_return make_error("OpenAI API returned HTTP " + status + ": " + text);
  }
  auto parsed = parse_chat_response(text);
  if (!parsed) {
    if (tools) {
      log::error(OPENAI_TARGET, "openai tool-call: failed to parse response JSON",
                 {{"url", log_url},
                  {"model", client.model},
                  {"response_body", redact_key_values(text)},
                  {"parse_error", parsed.error().text()}});
      // The tool-call flow joins the parser's text into one message, whereas the completion flow
      // below keeps the parser's error as a separate cause.
      co_return make_error("failed to parse OpenAI response JSON: " + parsed.error().text());
    }
    co_return make_error(Error::labelled("failed to parse OpenAI response JSON", parsed.error()));
  }
  // A reply with a success status can still carry an error object, and then it counts as a failure
  // even if choices are present. Its usage is not logged.
  if (parsed->error) co_return make_error("OpenAI API error: " + parsed->error->message);
  log_openai_cache_metrics(parsed->usage);
  co_return std::move(*parsed);
}

// The arguments text as exactly one JSON value, or an empty object.
Json read_arguments(std::string_view text) {
  JsonReader r(text);
  Json v;
  // Reading a value may succeed with text left over, so finish must agree as well: {"a":1}
  // followed by a stray word yields the empty object. A valid value that is not an object is
  // returned unchanged.
  if (r.value(v) && r.finish()) return v;
  return Json::object();
}

}  // namespace

// Optional settings that are unset are left out of the JSON entirely, not written as null. Every
// begin call needs its matching end before the text is taken from the writer.
std::string write_openai_request(const OpenAIChatRequest& request) {
  JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  w.key("temperature");
  w.f32(request.temperature);
  w.key("stream");
  w.boolean(request.stream);
  // The request holds only the bare type name; the object around it is added here, so
  // "json_object" becomes {"type":"json_object"}.
  if (request.response_format) {
    w.key("response_format");
    w.begin_object();
    w.key("type");
    w.string(*request.response_format);
    w.end_object();
  }
  if (request.tools) {
    w.key("tools");
    w.begin_array();
    for (const auto& t : *request.tools) {
      w.begin_object();
      w.key("type");
      w.string(t.type);
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(t.function.name);
      w.key("description");
      w.string(t.function.description);
      w.key("parameters");
      // The parameter schema is a JSON value and is embedded as such, in contrast to the arguments
      // of a tool call, which travel as a string.
      w.value(t.function.parameters);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  if (request.tool_choice) {
    w.key("tool_choice");
    w.string(*request.tool_choice);
  }
  if (request.prompt_cache_key) {
    w.key("prompt_cache_key");
    w.string(*request.prompt_cache_key);
  }
  // Wrapped like the response format: a value of "low" is sent as {"effort":"low"}.
  if (request.reasoning) {
    w.key("reasoning");
    w.begin_object();
    w.key("effort");
    w.string(*request.reasoning);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// All three top-level members are optional, so {} parses into a response with nothing set, and the
// callers must handle absent or empty choices. For {"choices":[{"message":{"content":"hi"}}]} the
// result holds one choice with content "hi", no error and no usage.
Result<ChatResponse> parse_chat_response(std::string_view body) {
  JsonReader r(body);
  ChatResponse out;
  bool choices = false, error = false, usage = false;
  const bool ok = r.object("struct ChatResponse", [&](std::string_view k) {
    if (k == "choices") {
      return read_optional(r, k, choices, out.choices, [&](std::vector<Choice>& v) {
        return r.array([&] {
          v.emplace_back();
          return read_choice(r, v.back());
        });
      });
    }
    if (k == "error") {
      return read_optional(r, k, error, out.error, [&](auto& v) { return read_error(r, v); });
    }
    if (k == "usage") {
      return read_optional(r, k, usage, out.usage, [&](auto& v) { return read_usage(r, v); });
    }
    // finish runs only after the object was read successfully, and it turns text after the closing
    // brace into a failure too.
    return r.skip();
  }) && r.finish();
  if (!ok) return make_error(r.error(), ErrorKind::kCorrupt);
  return out;
}

void log_openai_cache_metrics(const std::optional<Usage>& usage) {
  if (!usage) return;
  const std::uint32_t prompt = usage->prompt_tokens.value_or(0);
  const std::uint32_t completion = usage->completion_tokens.value_or(0);
  // Two levels may be absent, the details object and the count inside it, and both fall back to 0.
  // A reply reporting 1200 prompt tokens without details is logged with 1200 prompt and 0 cached
  // tokens. The prompt count passed to cache_hit_pct can itself be 0.
  const std::uint32_t cached =
      usage->prompt_tokens_details ? usage->prompt_tokens_details->cached_tokens.value_or(0) : 0;
  log::info(OPENAI_TARGET, "openai cache metrics",
            {{"prompt_tokens", prompt},
             {"completion_tokens", completion},
             {"cached_tokens", cached},
             {"cache_hit_pct", detail::cache_hit_pct(cached, prompt)}});
}

// Accepts either an API root or the complete endpoint as the configured base. A root ending in
// "/v1/" leads to "/v1/chat/completions", and a base that already ends in that path is not
// extended again.
std::string openai_chat_url(const std::optional<std::string>& base_url) {
  if (!base_url) return std::string(OPENAI_CHAT_ENDPOINT);
  std::string_view base = text::trim_unicode(*base_url);
  // A base of nothing but blanks counts as not configured; openai_tool_choice applies the same
  // test, and the two must stay in step.
  if (base.empty()) return std::string(OPENAI_CHAT_ENDPOINT);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Tested after trailing slashes are removed, so "/chat/completions/" is recognised as well.
  if (base.ends_with("/chat/completions")) return std::string(base);
  return std::string(base) + "/chat/completions";
}

// OpenAI's JSON mode rejects a request whose messages never mention JSON, so the instruction is
// added when neither text contains the word in any letter case. System "Rank these." with user "a,
// b" gives "Rank these.\nRespond in JSON."; a user text containing "Json" leaves the system text
// as it is.
std::string ensure_json_instruction(bool json_mode, std::string_view system, std::string_view user) {
  if (!json_mode) return std::string(system);
  if (text::to_lower_unicode(system).find("json") != std::string::npos) return std::string(system);
  if (text::to_lower_unicode(user).find("json") != std::string::npos) return std::string(system);
  return std::string(system) + "\nRespond in JSON.";
}

std::optional<std::string> openai_tool_choice(bool force_tool, const LlmClient& client) {
  // No value means that write_openai_request omits tool_choice altogether, leaving the decision to
  // the server's default.
  if (!force_tool) return std::nullopt;
  const bool custom_base = client.openai_base_url && !text::trim_unicode(*client.openai_base_url).empty();
  // With a custom base, forcing has to be enabled by openai_force_tool_use; otherwise the request
  // is softened to "auto", and the model may answer in plain text despite force_tool.
  if (custom_base && !client.openai_force_tool_use) return "auto";
  return "required";
}

// The system text always comes first, then the history in its own order. One tool-results entry
// expands into a message per reply: a user entry, a turn with two calls and an entry with two
// replies give 1 + 1 + 1 + 2 = 5 messages.
std::vector<OpenAIMessage> openai_messages_from_history(std::string_view system,
                                                        const std::vector<ChatMessage>& history) {
  std::vector<OpenAIMessage> out;
  out.push_back({.role = "system", .content = std::string(system)});
  for (const ChatMessage& m : history) {
    if (const auto* u = std::get_if<ChatMessage::User>(&m.value)) {
      out.push_back({.role = "user", .content = u->text});
    } else if (const auto* a = std::get_if<ChatMessage::AssistantToolCalls>(&m.value)) {
      OpenAIMessage msg{.form = OpenAIMessage::Form::kAssistantToolTurn, .role = "assistant"};
      for (const MessagePart& p : a->calls) {
        // The arguments are turned into JSON text here because the wire format wants a string;
        // read_arguments does the reverse for replies. A call without an id is sent with an empty
        // one.
        msg.tool_calls.push_back({p.call_id.value_or(""), "function", {p.name, write_json(p.args)}});
      }
      out.push_back(std::move(msg));
    } else {
      // std::get throws if the variant holds something else, so a new kind of ChatMessage needs
      // its own branch before this one.
      for (const ToolReply& t : std::get<ChatMessage::ToolResults>(m.value).replies) {
        out.push_back({.form = OpenAIMessage::Form::kToolResult,
                       .role = "tool",
                       .content = t.result,
                       .tool_call_id = t.call_id.value_or("")});
      }
    }
  }
  return out;
}

platform::Task<Result<std::string>> openai_complete(std::string_view system, std::string_view user,
                                                    std::string_view api_key, const LlmClient& client,
                                                    float temperature, bool json_mode) {
  OpenAIChatRequest request;
  request.model = client.model;
  // Only the system message may gain the JSON instruction; the user text is sent unchanged.
  request.messages.push_back({.role = "system", .content = ensure_json_instruction(json_mode, system, user)});
  request.messages.push_back({.role = "user", .content = std::string(user)});
  request.temperature = temperature;
  request.stream = false;
  if (json_mode) request.response_format = "json_object";
  request.reasoning = "low";

  // post takes the request by reference; it lives in this coroutine's frame, which the await keeps
  // in place until the reply is there.
  auto response = co_await post(request, api_key, client, Flow::kCompletion);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->choices && !response->choices->empty()) {
    auto& content = response->choices->front().message.content;
    if (content) co_return std::move(*content);
  }
  // A reply without choices or without content gives an empty string and no error, so rotate
  // treats it as a success and tries no further key.
  co_return std::string();
}

platform::Task<Result<ToolTurn>> openai_complete_with_tools(const std::optional<std::string>& cache_key,
                                                            std::string_view system,
                                                            const std::vector<ChatMessage>& history,
                                                            const std::vector<ToolDefinition>& tools,
                                                            std::string_view api_key, const LlmClient& client,
                                                            float temperature, bool force_tool) {
  OpenAIChatRequest request;
  request.model = client.model;
  request.messages = openai_messages_from_history(system, history);
  request.temperature = temperature;
  request.stream = false;
  // The optional list must be created before the loop dereferences it, and it is therefore present
  // even when there are no tools.
  request.tools.emplace();
  for (const ToolDefinition& t : tools) request.tools->push_back({"function", t});
  request.tool_choice = openai_tool_choice(force_tool, client);
  request.prompt_cache_key = cache_key;
  request.reasoning = "low";

  auto response = co_await post(request, api_key, client, Flow::kToolCall);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // No choices means an empty text turn, in line with the empty string of openai_complete.
  if (!response->choices || response->choices->empty()) co_return ToolTurn{ToolTurn::Text{}};
  ChoiceMessage& msg = response->choices->front().message;
  // Tool calls take precedence: any content next to them is dropped. An empty list of calls counts
  // as none and falls through to the text.
  if (msg.tool_calls && !msg.tool_calls->empty()) {
    std::vector<MessagePart> calls;
    for (ToolCallMessage& c : *msg.tool_calls) {
      // Names and ids are moved out of the parsed reply, which is not used afterwards. Arguments
      // that are not valid JSON become an empty object, so one bad call does not fail the whole
      // turn.
      calls.push_back(
          {std::move(c.function.name), std::move(c.id), std::nullopt, read_arguments(c.function.arguments)});
    }
    co_return ToolTurn{ToolTurn::ToolCalls{std::move(calls)}};
  }
  co_return ToolTurn{ToolTurn::Text{msg.content.value_or("")}};
}

}  // namespace orvane::llm
