// Result and Error: errors are values throughout Orvane.
//
// An `Error` has its own text (for a labelled error, a short label naming the failed step such as
// "apply schema DDL") and an optional cause. Its full form is the text, then ": " and the cause's full
// form, recursively. A kind tells callers that must branch on an error (cancelled, not found, ...)
// without parsing texts.
//
// Thread safety: plain values; an Error may be copied and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

enum class ErrorKind {
  kGeneric,
  kCancelled,
  kNotFound,
  kInvalidArgument,
  kIo,
  kCorrupt,
  kBusy,
  kUnavailable,
  kEmbeddingFailed,  // the embedding service failed during an index run
  kBodyRead,         // an HTTP answer's head arrived, and reading its body failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  // An error whose own text is `label` and whose cause is `cause`; it keeps the cause's kind.
  static Error labelled(std::string label, Error cause) {
    Error e(std::move(label), cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // "label: cause-full-form", or just the text when there is no cause.
  std::string full() const {
    std::string out = text_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
      out += ": ";
      out += c->text_;
    }
    return out;
  }

  // The innermost error's text (the root cause).
  const std::string& root_text() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->text_;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline std::unexpected<Error> make_error(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps a failed result's error under `label`; success passes through.
template <class T>
Result<T> with_label(Result<T> r, std::string_view label) {
  if (r) return r;
  return std::unexpected<Error>(Error::labelled(std::string(label), std::move(r.error())));
}

inline Status ok() { return {}; }

}  // namespace orvane
