// The JSON reader and writer of the chat-model wire formats.
//
// `JsonWriter` writes compact JSON (no insignificant whitespace): members in the order they are
// written, strings escaped as JSON requires with non-ASCII text as raw UTF-8, 32-bit floats as the
// shortest decimal that reads back as the same value ("0.2", "1.0", "1e-7"; null when not finite).
//
// `JsonReader` reads a reply strictly, record by record: the caller names each member it knows and
// skips the rest. Its failures are texts with the line and column of the body where reading
// stopped: "missing field `name` at line 1 column 42", "duplicate field `parts` ...", "invalid type:
// string \"x\", expected struct Choice ...", "invalid value: integer `-1`, expected u32 ...",
// "trailing characters ...", "recursion limit exceeded ...". Arrays and objects that are read
// (generic values included) may nest at most 127 levels, the outermost value counting as one;
// skipped values are walked without recursion and without a depth limit.
//
// Thread safety: plain values; one reader or writer per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::llm {

// A JSON value held as a tree; objects keep their members in the order read or built.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in JSON from outside (chat-model replies,
// request bodies), the outermost value counting as one. Deeper text is refused where it is read:
// copying a held value recurses once per level, so an unbounded depth would exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 127;

// Parses a whole JSON text from outside (a request body) into a held value. Refused, with the
// parser's error text: malformed JSON, arrays and objects nested deeper than `MAX_JSON_DEPTH`
// ("recursion limit exceeded ..."), a number outside the range of a double (`1e400`, a 400-digit
// integer), a NUL byte anywhere (the parser would take it for the end of the text and accept what
// follows), and anything but whitespace after the value. The error text is valid UTF-8 and never
// repeats an ill-formed byte of the input. `on_top_key`, when set, sees each member name of the
// outermost object in order (duplicates included). Parsing is iterative at any depth.
template <class J>
std::expected<J, std::string> parse_bounded_json(
    std::string_view text, const std::function<void(const std::string&)>& on_top_key = {});
extern template std::expected<nlohmann::json, std::string> parse_bounded_json<nlohmann::json>(
    std::string_view, const std::function<void(const std::string&)>&);
extern template std::expected<nlohmann::ordered_json, std::string> parse_bounded_json<nlohmann::ordered_json>(
    std::string_view, const std::function<void(const std::string&)>&);

// Shortest round-trip decimal forms, as the writer puts them on the wire.
std::string format_f32(float v);   // "0.0", "0.2", "1e-7"; "null" when not finite
std::string format_f64(double v);  // the same rules for 64-bit values

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);  // malformed UTF-8 is written as U+FFFD
  void boolean(bool b);
  void null();
  void f32(float v);
  void u64(std::uint64_t v);
  void value(const Json& v);  // a held tree, members in their held order
  // Writes `raw` as it stands (already compact JSON).
  void raw(std::string_view raw);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The compact JSON text of a held value.
std::string write_json(const Json& v);

class JsonReader {
 public:
  static constexpr int kMaxDepth = MAX_JSON_DEPTH;

  explicit JsonReader(std::string_view text) : s_(text) {}

  // Reads an object that stands where `expected` ("struct Choice") is wanted. `member(key)` is
  // called once per member with the reader placed at its value; it reads or skips that value and
  // returns false on failure. A null or any other non-object value is an invalid type.
  template <class F>
  bool object(std::string_view expected, F&& member);
  // Reads an array (expected "a sequence"); `element()` reads one element and returns false on
  // failure.
  template <class F>
  bool array(F&& element);

  bool string(std::string& out);  // expected "a string"
  bool u32(std::uint32_t& out);   // expected "u32"
  bool value(Json& out);          // any JSON value
  bool skip();                    // any JSON value, unread
  // True (and consumed) when the next value is null.
  bool null_next();
  // Checks that only whitespace follows the value.
  bool finish();

  bool missing(std::string_view field);
  bool duplicate(std::string_view field);

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  bool begin_container(char open, std::string_view expected);
  // 1: a member (its key read, the reader at its value), 0: the object closed, -1: failed.
  int next_in_object(bool& first, std::string& key);
  // 1: an element follows, 0: the array closed, -1: failed.
  int next_in_array(bool& first);
  bool invalid_type(std::string_view expected);
  bool parse_string_token(std::string& out);
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool parse_number_token(Number& n);
  bool parse_literal(std::string_view word);
  void ws();
  bool fail(std::string message);
  bool eof_error();

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<std::string> error_;
  char context_ = 0;  // '{', '[', '"' or 0: what an end of input interrupts
};

template <class F>
bool JsonReader::object(std::string_view expected, F&& member) {
  if (!begin_container('{', expected)) return false;
  bool first = true;
  std::string key;
  for (;;) {
    const int step = next_in_object(first, key);
    if (step < 0) return false;
    if (step == 0) break;
    if (!member(std::string_view(key))) return false;
  }
  --depth_;
  return true;
}

template <class F>
bool JsonReader::array(F&& element) {
  if (!begin_container('[', "a sequence")) return false;
  bool first = true;
  for (;;) {
    const int step = next_in_array(first);
    if (step < 0) return false;
    if (step == 0) break;
    if (!element()) return false;
  }
  --depth_;
  return true;
}

// Reads `field` into an optional, refusing a second occurrence; null leaves it absent.
template <class T, class ReadFn>
bool read_optional(JsonReader& r, std::string_view field, bool& seen, std::optional<T>& out, ReadFn&& read) {
  if (seen) return r.duplicate(field);
  seen = true;
  if (r.null_next()) return true;
  T v{};
  if (!read(v)) return false;
  out = std::move(v);
  return true;
}

// Reads a required `field`, refusing a second occurrence.
template <class T, class ReadFn>
bool read_required(JsonReader& r, std::string_view field, bool& seen, T& out, ReadFn&& read) {
  if (seen) return r.duplicate(field);
  seen = true;
  return read(out);
}

}  // namespace orvane::llm
