#include "tests/fakes/loopback_http_server.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Header names compare without regard to ASCII case and the first match wins. An absent header and
// an empty one both give "".
std::string FakeRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return {};
}

struct LoopbackHttpServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  mutable std::mutex mu;  // guards recorded
  std::vector<FakeRequest> recorded;
  std::atomic<std::size_t> accepted{0};

  asio::awaitable<void> session(tcp::socket socket) {
    // Lives outside the loop because a read may take in bytes of the next request on the same
    // connection, which the next async_read must find here.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      for (const auto& f : req) fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      fr.body = req.body();
      {
        std::lock_guard lock(mu);
        recorded.push_back(fr);
      }
      FakeResponse out = handler(fr);
      // An asynchronous wait holds up only this session, not the thread, so other connections are
      // served meanwhile. The request is already recorded, so a test can see it during the delay.
      if (out.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), out.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      bool has_type = false;
      for (const auto& [n, v] : out.headers) {
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        res.insert(n, v);
        if (lower(n) == "content-type") has_type = true;
      }
      if (!has_type) res.set(http::field::content_type, "application/json");
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::uint16_t port, int threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Must precede bind to take effect; it lets a new server reuse a fixed port whose old
  // connections still linger.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the threads start, because io.run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // After stop, run() returns once the handler in progress is done. Joining then ensures that no
  // thread uses Impl, or the handler's owner, while they are destroyed.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

// Asks the socket rather than keeping the argument, so a server made with port 0 reports the port
// it was given.
std::uint16_t LoopbackHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<FakeRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t LoopbackHttpServer::connections() const { return impl_->accepted.load(); }

}  // namespace orvane::fakes
