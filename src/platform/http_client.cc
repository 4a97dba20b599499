/*
 * Runs HTTP requests on one background thread that drives a curl multi handle, and brings the
 * results back to coroutines. HttpClient::send builds a Transfer and queues it; the engine thread
 * adds it to curl, the callbacks fill its response, and finish takes it out and calls done, which
 * posts the result to the waiting coroutine's executor. Other threads reach the engine only
 * through the locked queues and a wakeup, so the table of active transfers needs no lock. Two text
 * helpers, for body previews and reason phrases, follow at the end.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/base.h"
#include "platform/http_headers.h"

namespace orvane::platform {

namespace {

// One request in the engine's hands. Owned by the engine from submission to completion.
struct Transfer {
  // The easy handle goes first, because it still refers to the header list, the body and the error
  // buffer.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // request body; curl reads it in place
  HttpResponse response;
  std::size_t max_body = 0;
  bool body_too_large = false;  // the write callback refused the rest of the body
  long max_redirects = 0;       // redirects curl follows
  int head_status = 0;          // status of the response head being read or last read
  bool head_redirects = false;  // that head carries a Location that curl follows
  bool head_done = false;       // the final response head has arrived: the body is being read
  char error[CURL_ERROR_SIZE] = {};
  std::function<void(Result<HttpResponse>)> done;  // called once, on the engine thread
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Compares with the room left, which cannot wrap because the stored body never exceeds max_body.
  // With a limit of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3 is refused.
  if (len > t->max_body - t->response.body.size()) {
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer
  }
  t->response.body.append(data, len);
  return len;
}

Error body_too_large_error(std::size_t limit) {
  return Error("http response body exceeds " + std::to_string(limit) + " bytes", ErrorKind::kBodyRead);
}

// Called by curl for each header line. A status line throws away what earlier heads left, so the
// response ends up with the headers of the last head only.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect, 100 Continue) starts
    t->head_done = false;
    t->head_redirects = false;
    t->head_status = 0;
    const std::size_t sp = line.find(' ');
    // Three characters must follow the space for a status to be read.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int status = 0;
      // "200" goes 2, 20, 200. A character that is no digit makes the value so negative that later
      // digits cannot bring it back, as in "2x4": 2, -1000, -9996, which is then stored as 0.
      for (char c : line.substr(sp + 1, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      t->head_status = status > 0 ? status : 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head: the final one unless it is informational or a redirect curl follows.
    t->head_done = t->head_status >= 200 && !t->head_redirects;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Without a Location, or when no redirects are followed, a 3xx head counts as final.
    if (t->head_status >= 300 && t->head_status < 400 && t->max_redirects != 0 &&
        text::to_lower_ascii(text::trim(line.substr(0, colon))) == "location") {
      t->head_redirects = true;
    }
    t->response.headers.emplace_back(std::string(text::trim(line.substr(0, colon))),
                                     std::string(text::trim(line.substr(colon + 1))));
  }
  // curl treats another count as an error, so lines that were not understood are reported as
  // consumed too.
  return size * n;
}

Error transfer_error(CURLcode code, const char* detail) {
  std::string msg = "http request failed: ";
  msg += curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    msg += " (";
    msg += detail;
    msg += ")";
  }
  // Failures count as unavailability unless the URL itself is at fault.
  ErrorKind kind = ErrorKind::kUnavailable;
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    kind = ErrorKind::kInvalidArgument;
  }
  // Replaces the whole text, including curl's detail.
  if (code == CURLE_OPERATION_TIMEDOUT) msg = "http request timed out";
  return Error(std::move(msg), kind);
}

// The process's one curl multi handle and the thread that drives it.
class Engine {
 public:
  static Result<Engine*> instance() {
    // Built on first use, once, even when several threads arrive together. If starting failed, ok_
    // stays false and later calls get the same error.
    static Engine engine;
    if (!engine.ok_) return make_error("could not start the HTTP transfer engine");
    return &engine;
  }

  // The first id is 1, so the 0 of a fresh Transfer is never handed out.
  std::uint64_t next_id() { return ++ids_; }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    // Interrupts the engine's poll, which could otherwise sleep for up to a second before it sees
    // the new request.
    curl_multi_wakeup(multi_);
  }

  // Only queues the id, so it can be called from other threads. If the transfer has finished by
  // then, the engine finds no match and nothing happens.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    // Started last, because the loop uses multi_ from its first round.
    thread_ = std::thread([this] { run(); });
    ok_ = true;
  }

  ~Engine() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      curl_multi_wakeup(multi_);
      // After the join no other thread uses active_ or the multi handle, so both can be taken down
      // here: first the transfers are detached, then freed, then the multi handle is closed.
      thread_.join();
    }
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Takes the transfer out of the table, detaches it from curl and reports the result. The local
  // owner keeps it alive during done and frees it on return, after the handle has left the multi
  // handle. A handle not in the table is ignored.
  void finish(CURL* easy, Result<HttpResponse> r) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    t->done(std::move(r));
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        // Swapped out under the lock, so that curl and the completions run without it and
        // submitters hardly wait.
        incoming.swap(incoming_);
        cancels.swap(cancels_);
      }
      // New transfers go in before cancels are looked at, so a request submitted and cancelled
      // within one round is found.
      for (auto& t : incoming) {
        CURL* easy = t->easy;
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
          t->done(make_error(std::string("http request failed: ") + curl_multi_strerror(mc)));
          continue;
        }
        active_.emplace(easy, std::move(t));
      }
      for (std::uint64_t id : cancels) {
        for (auto& [easy, t] : active_) {
          if (t->id == id) {
            finish(easy, make_error("http request cancelled", ErrorKind::kCancelled));
            // finish has erased the entry this loop stands on, so the loop must not advance.
            break;
          }
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Handle and result are copied out now, because the message does not survive removing the
        // handle in finish.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        Transfer& t = *it->second;
        // Tested before the general case: a body refused by on_body ends as a plain write error,
        // and only the flag tells that size was the cause.
        if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
          finish(easy, std::unexpected(body_too_large_error(t.max_body)));
          continue;
        }
        if (code != CURLE_OK) {
          Error err = transfer_error(code, t.error);
          // Once the final head has arrived, a failure concerns the body: the text stays and the
          // kind changes.
          if (t.head_done) err = Error(err.text(), ErrorKind::kBodyRead);
          finish(easy, std::unexpected(std::move(err)));
          continue;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<int>(status);
        // Moved out before finish frees the transfer that holds it.
        HttpResponse response = std::move(t.response);
        finish(easy, std::move(response));
      }
      // Sleeps until there is socket activity, a wakeup or a second has passed. A wakeup sent
      // between the swap above and this call is not lost: it makes the poll return at once.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  bool ok_ = false;
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> ids_{0};
  std::mutex mu_;  // guards incoming_, cancels_ and stop_
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

// Turns a request into a configured easy handle. The body is moved out of the request; curl copies
// the URL, so the request need not outlive this call. On an early return the unique_ptr frees what
// was built so far.
Result<std::unique_ptr<Transfer>> build_transfer(HttpRequest& req, const HttpClientOptions& o) {
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return make_error("http request failed: cannot create a transfer");
  CURL* e = t->easy;
  t->body = std::move(req.body);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // The same limit applies to the first URL and to redirects, so a server cannot send curl on to
  // another scheme such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  // Credentials stay with the origin they were meant for (the default, stated on purpose).
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals, which do not suit a process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Without a positive value no option is set, and curl's default of no total limit holds.
  if (o.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  }
  t->max_body = o.max_body_bytes;
  // on_header needs this to tell a redirect that curl follows from a final response.
  t->max_redirects = o.max_redirects;
  // Refuses at once a body whose announced length is too large; the write callback bounds the
  // rest (no length, chunked, decompressed).
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_bytes));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  const std::string method = text::to_lower_ascii(req.method);
  if (method == "get") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST comes with the body option below; other methods keep that body handling and only
    // replace the verb, spelled as the caller gave it.
    if (method != "post") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    // The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    // A failed append returns null but leaves the old list intact, so t->headers keeps it for the
    // destructor to free.
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next == nullptr) return make_error("http request failed: out of memory for headers");
    t->headers = next;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

}  // namespace

std::string_view HttpResponse::header(std::string_view name) const {
  // A missing header and an empty one look the same to the caller.
  return find_header(headers, name).value_or(std::string_view());
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  // Starts the engine now, so that a failure shows at creation and not at the first send.
  auto engine = Engine::instance();
  if (!engine) return std::unexpected(engine.error());
  return HttpClient(options);
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto engine_r = Engine::instance();
  if (!engine_r) co_return std::unexpected(engine_r.error());
  Engine* engine = *engine_r;
  auto built = build_transfer(request, options_);
  if (!built) co_return std::unexpected(built.error());
  // Handed over as a plain pointer: the initiation captures only trivially copyable values, which
  // keeps g++ 12's handling of temporaries inside co_await expressions out of the picture.
  Transfer* raw = built->release();

  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<HttpResponse>)>(
      [engine, raw](auto handler) {
        // Ownership returns to a smart pointer as soon as the initiation runs.
        std::unique_ptr<Transfer> transfer(raw);
        using Handler = decltype(handler);
        // Tracked work keeps the executor's context from running out of work while the request is
        // with the engine thread.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // std::function needs a copyable target, and the handler can only be moved, so the copies
        // share it.
        auto shared = std::make_shared<Handler>(std::move(handler));
        const std::uint64_t id = engine->next_id();
        transfer->id = id;
        // Runs on the engine thread, so it only posts; the coroutine resumes on its own executor.
        transfer->done = [shared, ex](Result<HttpResponse> r) {
          asio::post(ex, [shared, r = std::move(r)]() mutable {
            // Removes the cancel hook before the handler is called, since the operation is over.
            asio::get_associated_cancellation_slot(*shared).clear();
            (*shared)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          // Passes the id and not the transfer, which may already be freed when a cancel arrives.
          slot.assign([engine, id](asio::cancellation_type) { engine->cancel(id); });
        }
        // Comes last: from here on the engine may complete the request at any moment, so the id,
        // done and the cancel hook must be in place.
        engine->submit(std::move(transfer));
      },
      asio::use_awaitable);
}

std::string body_preview(std::string_view body, std::size_t max_bytes) {
  // A few bytes past the limit let the character at the cut decode whole; replacements only make
  // the text longer, so the cut below still falls inside this prefix.
  std::string text = text::to_valid_utf8(body.substr(0, std::min(body.size(), max_bytes + 4)));
  // Both sizes count: a short body may have grown past the limit through replacement characters.
  if (body.size() <= max_bytes && text.size() <= max_bytes) return text;
  // The cut steps back to the start of a character. With a limit of 4 and "abc€" (6 bytes), byte 4
  // is inside the euro sign, so the cut moves to 3 and the result is "abc" followed by an ellipsis
  // and "(6 bytes)". The size given is that of the whole body.
  std::size_t cut = std::min(max_bytes, text.size());
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026 (" + std::to_string(body.size()) + " bytes)";
  return text;
}

// The views point to string literals and so stay valid for good. A status not listed, such as 306,
// gives an empty view.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace orvane::platform
