/*
 * Decides whether a request may go on, judging by its fetch metadata, Host and Origin headers.
 * Each check returns an empty optional to let the request pass, or the finished error reply to
 * send. Host and Origin go through the same parser and the same list of allowed names, but they
 * treat a missing port differently.
 */
#include "server/request_guard.h"

#include <boost/beast/core/string.hpp>

#include "server/addressing.h"

namespace orvane::server {
namespace {

// Takes plain decimal digits only, so signs and blanks fail. Five digits at most keep the sum far
// from overflow; "65536" passes the length test and is refused by the range test. `out` is written
// only on success.
bool parse_port(std::string_view s, std::uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (boost::beast::iequals(h, host)) return true;
  }
  return false;
}

}  // namespace

std::optional<platform::http::Response> check_fetch_site(const platform::http::Request& head) {
  auto site = head.headers.get("sec-fetch-site");
  // A request without this header passes, as does one with a value other than "cross-site".
  if (!site || !boost::beast::iequals(*site, "cross-site")) return std::nullopt;
  const auto mode = head.headers.get("sec-fetch-mode");
  // A frame is a navigation too, but the page loaded inside another site's frame could be
  // overlaid and its clicks steered: only a top-level document is let through.
  const auto dest = head.headers.get("sec-fetch-dest");
  // The conditions hold together: a cross-site link to "/" opened as a top-level page passes,
  // while a cross-site fetch of "/" or a navigation to another path gets 403.
  const bool navigation = (head.method == "GET" || head.method == "HEAD") && head.raw_path == "/" && mode &&
                          boost::beast::iequals(*mode, "navigate") && dest &&
                          boost::beast::iequals(*dest, "document");
  if (navigation) return std::nullopt;
  return error_reply(403, "Forbidden: cross-site request");
}

std::vector<std::string> allowed_hosts_for(const std::string& bind) {
  if (bind == "127.0.0.1" || bind == "localhost" || bind == "::1") return {"localhost", "127.0.0.1", "::1"};
  return {bind, "localhost", "127.0.0.1", "::1"};
}

// Splits a host with an optional port. "[::1]:8080" gives host "::1" without brackets and port
// 8080. An unbracketed "::1" is split at its first colon, leaves an empty host and is refused.
std::optional<HostPort> parse_host_header(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (out.host.empty()) return std::nullopt;
  }
  // The allowed characters exclude '/', '@' and blanks, so an origin followed by a path or user
  // information does not parse.
  for (char c : out.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return std::nullopt;
  }
  if (!rest.empty()) {
    std::uint16_t port = 0;
    // A colon must be followed by a valid port, so "localhost:" is refused, as is text after the
    // closing bracket that does not start with a colon.
    if (rest.front() != ':' || !parse_port(rest.substr(1), port)) return std::nullopt;
    out.port = port;
  }
  return out;
}

std::optional<platform::http::Response> check_host_and_origin(const platform::http::Request& head,
                                                              const std::vector<std::string>& hosts,
                                                              std::uint16_t port) {
  auto host_values = head.headers.get_all("host");
  if (host_values.empty()) return error_reply(400, "Bad Request: missing Host header");
  if (host_values.size() > 1) return error_reply(400, "Bad Request: Invalid Host header");
  auto host = parse_host_header(host_values.front());
  if (!host) return error_reply(400, "Bad Request: Invalid Host header");
  // A Host without a port is accepted on its name alone; a port that is given must equal the
  // server's.
  if (!host_allowed(host->host, hosts) || (host->port && *host->port != port)) {
    return error_reply(403, "Forbidden: Host header is not allowed");
  }
  // Origin is examined only for methods other than GET and HEAD, and a request that carries none
  // passes.
  if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
  auto origins = head.headers.get_all("origin");
  if (origins.empty()) return std::nullopt;
  constexpr std::string_view kScheme = "http://";
  std::optional<HostPort> origin;
  // Several Origin headers, "null" or an https origin leave `origin` empty, which leads to the 403
  // below.
  if (origins.size() == 1 && origins.front().starts_with(kScheme)) {
    origin = parse_host_header(origins.front().substr(kScheme.size()));
  }
  const std::uint16_t origin_port = origin && origin->port ? *origin->port : 80;
  if (!origin || !host_allowed(origin->host, hosts) || origin_port != port) {
    return error_reply(403, "Forbidden: Origin is not allowed");
  }
  return std::nullopt;
}

}  // namespace orvane::server
