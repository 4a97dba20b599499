/*
 * Turns HTTP client failures, status codes, URLs and reply bodies into short texts and flags for
 * logs and errors. Failures arrive as an Error whose text is the only clue to what happened, so
 * describe_transport_error recognises them by prefix and by curl's own messages, keeping the kind
 * of the original error. The functions share no state and can be called in any order.
 */
#include "llm/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cmath>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::llm::detail {

namespace {

constexpr std::string_view kFailedPrefix = "http request failed: ";
constexpr std::string_view kTimedOut = "http request timed out";

}  // namespace

TransportFailure describe_transport_error(const Error& e) {
  TransportFailure out;
  const std::string& t = e.text();
  // This text carries no curl message to look up, so the timeout code is filled in by hand.
  if (t == kTimedOut) {
    out.cause = Error(std::string(kTimedOut), e.kind());
    out.debug = "curl code " + std::to_string(static_cast<int>(CURLE_OPERATION_TIMEDOUT)) + ": " +
                curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    out.is_timeout = true;
    return out;
  }
  if (!t.starts_with(kFailedPrefix)) {
    // Texts of the HTTP client itself ("http request cancelled", ...) hold no URL.
    out.cause = Error(t, e.kind());
    out.debug = t;
    return out;
  }
  // "http request failed: <curl message>[ (<detail>)]": find the curl code by its message.
  const std::string_view rest = std::string_view(t).substr(kFailedPrefix.size());
  int best = -1;
  std::size_t best_len = 0;
  // The longest message wins, so one that merely begins another cannot hide it, and it must end
  // the text or be followed by " (". "Timeout was reached (detail)" thus gives code 28 without the
  // detail.
  for (int c = 0; c < static_cast<int>(CURL_LAST); ++c) {
    const std::string_view msg = curl_easy_strerror(static_cast<CURLcode>(c));
    if (msg.size() > best_len && rest.starts_with(msg) &&
        (rest.size() == msg.size() || rest.substr(msg.size()).starts_with(" ("))) {
      best = c;
      best_len = msg.size();
    }
  }
  if (best < 0) {
    // Not a curl transfer message (an engine or set-up failure): keep it up to any detail.
    const std::size_t paren = rest.find(" (");
    const std::string msg(rest.substr(0, paren));
    out.cause = Error(std::string(kFailedPrefix) + msg, e.kind());
    out.debug = out.cause.text();
    return out;
  }
  const std::string msg(rest.substr(0, best_len));
  out.cause = Error(std::string(kFailedPrefix) + msg, e.kind());
  out.debug = "curl code " + std::to_string(best) + ": " + msg;
  out.is_timeout = best == CURLE_OPERATION_TIMEDOUT;
  // Failed name lookups count as connect failures too. A timeout while connecting sets is_timeout
  // only.
  out.is_connect = best == CURLE_COULDNT_CONNECT || best == CURLE_COULDNT_RESOLVE_HOST ||
                   best == CURLE_COULDNT_RESOLVE_PROXY;
  return out;
}

std::string status_text(int status) {
  const std::string_view phrase = platform::http_reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<invalid URL>";
  // The parse result only views the input, so an owned copy is needed for editing. The path is
  // kept.
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string_view body_preview(std::string_view body, std::size_t max_bytes) {
  if (body.size() <= max_bytes) return body;
  // body[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut moves
  // back. With a limit of 2, the bytes 61 C3 A9 are cut to 61.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut);
}

std::uint32_t cache_hit_pct(std::uint32_t cached, std::uint32_t prompt) {
  if (prompt == 0) return 0;
  const double pct = static_cast<double>(cached) / static_cast<double>(prompt) * 100.0;
  // Converting a double beyond the u32 range is undefined, and a large cached count over a small
  // prompt can exceed it. Results above 100 are kept.
  const double clamped = std::clamp(pct, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(std::trunc(clamped));
}

bool is_plain_http_to_remote(std::string_view url) {
  auto parsed = boost::urls::parse_uri(text::trim_unicode(url));
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (text::to_lower_ascii(u.scheme()) != "http") return false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) != 127;
    case boost::urls::host_type::ipv6:
      return !u.host_ipv6_address().is_loopback();
    default: {
      const std::string host = text::to_lower_ascii(u.encoded_host());
      return host != "localhost" && host != "localhost.";
    }
  }
}

}  // namespace orvane::llm::detail
