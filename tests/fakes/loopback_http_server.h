// A small HTTP/1.1 server on 127.0.0.1 for tests: it answers every request with what its handler
// returns (optionally after a delay) and records every request it received. Fakes of the hosted
// APIs (embeddings, chat models) are built on it.
//
// Thread safety: the handler runs on the server's own threads, possibly several at once; `requests`
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  Headers headers;     // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Listens on 127.0.0.1:`port` (0: a free port). Throws std::system_error when it cannot bind.
  explicit LoopbackHttpServer(Handler handler, std::uint16_t port = 0, int threads = 2);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeRequest> requests() const;
  // TCP connections accepted so far (shows whether a client reuses its connections).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fakes
