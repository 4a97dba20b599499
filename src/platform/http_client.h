// An asynchronous HTTP(S) client on libcurl, for the hosted APIs (embeddings, chat models).
//
// One process-wide curl multi handle is driven by its own thread; a request is handed to that thread
// and its completion is posted back to the awaiting task's executor, so no runtime thread ever
// blocks on the network. Every request has a total time-out (connect to last byte). TLS peers are
// verified; only http and https are allowed, also on redirects, and curl never sends the
// Authorization header (or cookies) to another origin than the one it was set for.
//
// Cancelling the awaiting task (Asio per-operation cancellation, terminal) aborts the transfer.
//
// Thread safety: an HttpClient is an immutable value (its options); copies may be used from any
// thread and any number of requests may be in flight at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "platform/runtime.h"

namespace orvane::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent when not empty, or always for POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, names as received
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
};

struct HttpClientOptions {
  // Bounds the whole request, from connecting to the last byte of the answer; 0 means none.
  std::chrono::milliseconds total_timeout{0};
  // Redirects followed (3xx with Location); 0 disables following.
  long max_redirects = 10;
  // Bounds the response body as delivered (after any decompression); a larger body ends the
  // transfer with the error "http response body exceeds N bytes". Never unbounded.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  static constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;
};

class HttpClient {
 public:
  // Fails when the transfer engine cannot be started.
  static Result<HttpClient> create(HttpClientOptions options);

  const HttpClientOptions& options() const { return options_; }

  // The response of any status, or a transport error (kind kUnavailable for connection and
  // time-out failures, kInvalidArgument for a URL that is refused, kCancelled when cancelled,
  // kBodyRead for a failure after the final response head arrived: a body beyond
  // `max_body_bytes`, or a connection failure or time-out while the body was read).
  Task<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  explicit HttpClient(HttpClientOptions o) : options_(o) {}
  HttpClientOptions options_;
};

// A short, valid UTF-8 preview of a response body for an error text: at most `max_bytes` bytes of
// `body` (malformed sequences replaced by U+FFFD), cut at a character boundary, followed by
// "… (N bytes)" when cut.
std::string body_preview(std::string_view body, std::size_t max_bytes = 512);

// The standard reason phrase of an HTTP status ("Unauthorized"), or empty when it has none.
std::string_view http_reason_phrase(int status);

}  // namespace orvane::platform
