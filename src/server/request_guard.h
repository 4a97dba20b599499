// The Host, Origin and fetch-site rules every route is served under.
//
// A request is served only when the host part of its Host header (port and IPv6 brackets removed)
// equals, ignoring ASCII case, one of the allowed hosts, and a port in it is the listening port.
// A request that is not GET or HEAD must also carry no Origin, or the origin
// "http://<allowed host>:<listening port>". This keeps a web page that rebinds its own name to
// the loopback address, or any other site, from driving or reading the API from a browser.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace orvane::server {

// A browser names in `Sec-Fetch-Site` where a request comes from; agents send no such header. A
// request it marks "cross-site" is refused with 403 and the JSON error body, except a top-level
// navigation (GET or HEAD with `Sec-Fetch-Mode: navigate` and `Sec-Fetch-Dest: document`) to the
// settings page "/": no page of another site may drive or read anything else, not even through an
// image tag, which carries no Origin, nor load the page into a frame of its own. Nullopt when the
// request may go on.
std::optional<platform::http::Response> check_fetch_site(const platform::http::Request& head);

// The hosts accepted for a bind text: ["localhost", "127.0.0.1", "::1"] when the text is exactly
// one of those three, else the bind text first and then those three.
std::vector<std::string> allowed_hosts_for(const std::string& bind);

struct HostPort {
  std::string host;  // without brackets
  std::optional<std::uint16_t> port;
};
// Splits "name", "name:port", "[v6]" or "[v6]:port"; nullopt for anything else.
std::optional<HostPort> parse_host_header(std::string_view text);

// Nullopt when the request may be served; otherwise the refusal: 400 for a missing or unreadable
// Host header, 403 for a host, port or origin that is not allowed, each with the JSON error body.
std::optional<platform::http::Response> check_host_and_origin(const platform::http::Request& head,
                                                              const std::vector<std::string>& hosts,
                                                              std::uint16_t port);

}  // namespace orvane::server
