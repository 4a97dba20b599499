// Helpers shared by the provider branches: transport failures without URLs, status texts, log-safe
// URLs, body previews and cache percentages. Internal to the LLM clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"

namespace orvane::llm::detail {

inline constexpr std::string_view TARGET = "orvaned::llm";
inline constexpr std::string_view GOOGLE_TARGET = "orvaned::llm::google";
inline constexpr std::string_view OPENAI_TARGET = "orvaned::llm::openai";

// A transport error of the HTTP client as the LLM clients report it: curl's code and message
// only. curl's detail text (which may name hosts and addresses) is dropped.
struct TransportFailure {
  Error cause;        // "http request failed: <curl message>", or "http request timed out"
  std::string debug;  // "curl code <n>: <curl message>", or the cause text when no code is known
  bool is_timeout = false;
  bool is_connect = false;
};
TransportFailure describe_transport_error(const Error& e);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_text(int status);

// The URL without user information, query and fragment; "<invalid URL>" when it does not parse.
std::string url_for_log(std::string_view url);

// The first `max_bytes` bytes of `body`, cut back to a character boundary.
std::string_view body_preview(std::string_view body, std::size_t max_bytes = 512);

// cached / prompt * 100 in double precision, clamped to u32 and truncated; 0 when prompt is 0.
std::uint32_t cache_hit_pct(std::uint32_t cached, std::uint32_t prompt);

// True for an http:// URL whose host is not localhost, 127.0.0.0/8 or ::1.
bool is_plain_http_to_remote(std::string_view url);

}  // namespace orvane::llm::detail
