// Test support: HTTP clients for the end-to-end tests. `curl` runs the real curl command-line
// client; `raw_http` writes bytes exactly as given, for requests no ordinary client sends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace orvane::testing {

struct CurlReply {
  int status = 0;       // 0 when curl could not get a reply
  std::string headers;  // the response head as received
  std::string body;
};

// Runs `curl -sS <args...> <url>` against http://127.0.0.1:port<target> and returns the reply.
CurlReply curl(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::vector<std::string>& extra_args = {});

// Sends `wire` to 127.0.0.1:port, then reads until the server closes (at most `timeout_ms`).
std::optional<HttpReply> raw_http(int port, const std::string& wire, int timeout_ms = 10000);

}  // namespace orvane::testing
