/*
 * Turns JSON into text and back for the provider wire formats. JsonWriter appends compact text and
 * places commas from a stack of flags, so calls must be properly nested, with a value after each
 * key. JsonReader moves one cursor through the input: callers open a container, step through its
 * members, and read or skip each value; the first failure is kept with its line and column and
 * later ones are ignored. parse_bounded_json is a separate route that lets nlohmann parse the text
 * and adds a depth limit and a callback for top-level keys.
 */
#include "llm/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/base.h"

namespace orvane::llm {

namespace {

// Lays out shortest digits as the wire wants them: plain decimals for moderate exponents, with
// ".0" on integral values, and "<d>[.<ddd>]e<exp>" (no "+", no leading zeros) beyond them.
// `max_plain` is 13 for 32-bit values and 16 for 64-bit values.
template <class T>
std::string format_shortest(T v, int max_plain) {
  // JSON has no spelling for NaN or the infinities, so they are written as null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same T. That is
  // why this is a template: 0.2f yields 2e-01 as a float but a long tail of digits once widened to
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so the plus of "e+05" has to be stepped
  // over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // value = 0.d1d2d3... * 10^kk
  const int length = static_cast<int>(digits.size());
  // kk is the number of digits before the decimal point, and k the number of zeros to add after
  // the digits. For 1234.5 the digits are 12345 and exp10 is 3, so kk is 4 and k is -1.
  const int kk = exp10 + 1;
  const int k = kk - length;
  // The sign is already in `out`, so negative zero is written as -0.0, which the reader below
  // turns back into the float -0.0.
  if (digits == "0") return out + "0.0";
  if (k >= 0 && kk <= max_plain) {
    // Integral value: 1.5e10 has kk 11 and k 9, which gives 15, nine zeros and ".0". The ".0"
    // keeps it a float for whoever reads it back.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    // The point falls inside the digits: 12345 with kk 4 becomes 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // Small values stay plain down to 0.000001, where kk is -5. For 0.00012 kk is -3, so three
    // zeros go between the point and 12.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point and the rest after it: 1.5e-7 has kk -6 and is written as
    // 1.5e-7. The exponent kk - 1 equals exp10 again.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Copies stretches that need no escape in one append and breaks them only at quotes, backslashes
// and control bytes. Bytes from 0x80 up pass through unchanged, so the output is valid UTF-8 only
// if the input is.
void escape_into(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// Exactly the four blanks JSON permits; std::isspace would also accept the vertical tab and the
// form feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quote_for_message(std::string_view s) {
  std::string out;
  escape_into(out, s);
  return out;
}

}  // namespace

// The limit is on digits before the point: 1e12f still prints as 1000000000000.0, while 1e13f
// prints as 1e13. For doubles the switch comes between 1e15 and 1e16.
std::string format_f32(float v) { return format_shortest(v, 13); }
std::string format_f64(double v) { return format_shortest(v, 16); }

// ---------------------------------------------------------------------------------------------
// Writer

void JsonWriter::separate() {
  // Each open container has a flag in first_ that is true until its first element. For
  // {"a":1,"b":2} the key "a" clears the flag, the value 1 uses up after_key_ and gets no comma,
  // and the key "b" finds the flag cleared and writes one. At top level there is no flag and
  // nothing is written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  // Must come before the push: the object counts as an element of its parent, so the parent's flag
  // decides about the comma.
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  // Every end needs its matching begin, since popping an empty vector is undefined. The parent's
  // flag was already cleared when this object began.
  first_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  separate();
  // escape_into does not repair text, so invalid UTF-8 is replaced first. Valid input, the usual
  // case, is not copied.
  if (text::is_valid_utf8(k)) {
    escape_into(out_, k);
  } else {
    escape_into(out_, text::to_valid_utf8(k));
  }
  out_ += ':';
  // Tells separate() that the next item is this key's value. Another key before that value would
  // lose its comma.
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  if (text::is_valid_utf8(s)) {
    escape_into(out_, s);
  } else {
    escape_into(out_, text::to_valid_utf8(s));
  }
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::f32(float v) {
  separate();
  out_ += format_f32(v);
}

void JsonWriter::u64(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
}

// The text goes in as it is, without escaping or checking, so the caller must pass exactly one
// complete JSON value. Commas around it are still handled.
void JsonWriter::raw(std::string_view raw) {
  separate();
  out_ += raw;
}

void JsonWriter::value(const Json& v) {
  // Held values come from our own reader (at most 127 levels) or from code; an explicit stack
  // keeps even a deeper tree off the call stack.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
  };
  std::vector<Frame> stack;
  auto scalar = [this](const Json& j) {
    switch (j.type()) {
      case Json::value_t::null:
        null();
        break;
      case Json::value_t::boolean:
        boolean(j.get<bool>());
        break;
      case Json::value_t::number_unsigned:
        u64(j.get<std::uint64_t>());
        break;
      case Json::value_t::number_integer:
        // The writer has no method for signed integers or doubles, so these two cases call
        // separate() themselves before appending.
        separate();
        out_ += std::to_string(j.get<std::int64_t>());
        break;
      case Json::value_t::number_float:
        separate();
        out_ += format_f64(j.get<double>());
        break;
      case Json::value_t::string:
        string(j.get_ref<const std::string&>());
        break;
      default:
        null();
        break;  // binary and discarded values have no JSON form
    }
  };
  auto open = [&](const Json& j) {
    if (j.is_object()) {
      begin_object();
    } else {
      begin_array();
    }
    stack.push_back({&j, j.cbegin()});
  };
  if (!v.is_structured()) {
    scalar(v);
    return;
  }
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All children are done: write the closing bracket and go on with the parent, whose iterator
    // has already moved past this container.
    if (f.it == f.node->cend()) {
      if (f.node->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    const Json& child = *f.it;
    if (f.node->is_object()) key(f.it.key());
    // Has to happen before open(), which may move the stack and leave `f` dangling. `child` stays
    // valid because it refers into the tree, not the stack.
    ++f.it;
    if (child.is_structured()) {
      open(child);  // invalidates `f`
    } else {
      scalar(child);
    }
  }
}

std::string write_json(const Json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Reader

bool JsonReader::fail(std::string message) {
  // The first error wins. Callers may report again while they unwind without replacing the message
  // nearest the cause.
  if (error_) return false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(pos_, s_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column is the number of bytes consumed on the current line, so code that wants to point at
  // a bad byte steps over it first. For {}x, finish() moves the cursor from 2 to 3 and reports
  // column 3. Multi-byte characters count once per byte.
  error_ = message + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  return false;
}

bool JsonReader::eof_error() {
  // context_ is the opening bracket of the container kind last stepped into by next_in_object or
  // next_in_array, and picks the wording.
  switch (context_) {
    case '{':
      return fail("EOF while parsing an object");
    case '[':
      return fail("EOF while parsing a list");
    case '"':
      return fail("EOF while parsing a string");
    default:
      return fail("EOF while parsing a value");
  }
}

void JsonReader::ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

bool JsonReader::missing(std::string_view field) {
  return fail("missing field `" + std::string(field) + "`");
}

bool JsonReader::duplicate(std::string_view field) {
  return fail("duplicate field `" + std::string(field) + "`");
}

// Call this after the top-level value. Blanks may follow it, but any other byte is an error.
bool JsonReader::finish() {
  ws();
  if (pos_ < s_.size()) {
    ++pos_;
    return fail("trailing characters");
  }
  return true;
}

// Takes the word if it is there and otherwise leaves the cursor after the blanks, so the caller
// can go on to read a real value. A false result here is not an error and sets no message.
bool JsonReader::null_next() {
  ws();
  if (s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

bool JsonReader::parse_literal(std::string_view word) {
  // Compared byte by byte so that the error column marks the first byte that differs.
  for (char c : word) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] != c) {
      ++pos_;
      return fail("expected ident");
    }
    ++pos_;
  }
  return true;
}

// The cursor must be on the opening quote and ends after the closing one. `out` is cleared first,
// so callers can reuse one buffer for many strings.
bool JsonReader::parse_string_token(std::string& out) {
  // At the opening quote.
  ++pos_;
  out.clear();
  for (;;) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      // Copy a run of plain bytes at once.
      std::size_t end = pos_ + 1;
      // Stops at the same bytes the checks above treat specially, so the next round of the loop
      // deals with them.
      while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
             static_cast<unsigned char>(s_[end]) >= 0x20) {
        ++end;
      }
      out.append(s_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    const char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits and moves the cursor past them. It is also used for the
        // second half of a surrogate pair.
        auto hex4 = [this](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
              v |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              v |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              v |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
              return fail("invalid escape");
            }
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        // A high surrogate is just half a character and must be followed at once by an escaped low
        // one.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

// The cursor must be on a minus or a digit; callers check that first. The text decides the kind: a
// fraction or exponent makes a float, otherwise the value becomes unsigned, or signed if negative,
// when it fits into 64 bits.
bool JsonReader::parse_number_token(Number& n) {
  const std::size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [this] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!digit()) {
    if (pos_ < s_.size()) ++pos_;
    return fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
  }
  // A zero may not be followed by another digit, so 01 is refused, while 0, 0.5 and 0e1 pass.
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit()) {
      ++pos_;
      return fail("invalid number");
    }
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) {
      if (pos_ < s_.size()) ++pos_;
      return fail("invalid number");
    }
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) {
      if (pos_ < s_.size()) ++pos_;
      return fail("invalid number");
    }
    while (digit()) ++pos_;
  }
  const std::string_view tok = s_.substr(start, pos_ - start);
  auto as_float = [&] {
    n.kind = Number::kFloat;
    // strtod needs a terminated text; number tokens are short.
    const std::string t(tok);
    n.f = std::strtod(t.c_str(), nullptr);
    // A literal such as 1e999 overflows to infinity, which the writer could not write back as a
    // number.
    if (!std::isfinite(n.f)) return fail("number out of range");
    return true;
  };
  if (is_float) return as_float();
  // The magnitude is parsed without its sign because from_chars rejects a minus for unsigned
  // types.
  const std::string_view mag = negative ? tok.substr(1) : tok;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
  if (ec != std::errc()) return as_float();  // above 64 bits: read as a float
  if (!negative) {
    n.kind = Number::kUnsigned;
    n.u = u;
    return true;
  }
  if (u == 0) {  // "-0" is the float -0.0
    n.kind = Number::kFloat;
    n.f = -0.0;
    return true;
  }
  // The smallest int64 has a magnitude one above the largest, so -9223372036854775808 is still an
  // integer and the next lower number becomes a float.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return as_float();
  }
  n.kind = Number::kSigned;
  // Subtracting in unsigned arithmetic wraps around and gives the right bit pattern even for 2^63,
  // where negating a signed value would overflow.
  n.i = static_cast<std::int64_t>(0 - u);
  return true;
}

// Consumes the unexpected value to name it in the message, and returns false on every path.
// Scalars are read to their end, containers just to the opening bracket, which sets the reported
// column. A malformed scalar reports its own error instead.
bool JsonReader::invalid_type(std::string_view expected) {
  ws();
  if (pos_ >= s_.size()) return eof_error();
  const std::string tail = ", expected " + std::string(expected);
  const char c = s_[pos_];
  switch (c) {
    case '{':
      ++pos_;
      return fail("invalid type: map" + tail);
    case '[':
      ++pos_;
      return fail("invalid type: sequence" + tail);
    case '"': {
      std::string v;
      if (!parse_string_token(v)) return false;
      return fail("invalid type: string " + quote_for_message(v) + tail);
    }
    case 't':
      if (!parse_literal("true")) return false;
      return fail("invalid type: boolean `true`" + tail);
    case 'f':
      if (!parse_literal("false")) return false;
      return fail("invalid type: boolean `false`" + tail);
    case 'n':
      if (!parse_literal("null")) return false;
      return fail("invalid type: null" + tail);
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!parse_number_token(n)) return false;
    switch (n.kind) {
      case Number::kUnsigned:
        return fail("invalid type: integer `" + std::to_string(n.u) + "`" + tail);
      case Number::kSigned:
        return fail("invalid type: integer `" + std::to_string(n.i) + "`" + tail);
      case Number::kFloat:
        return fail("invalid type: floating point `" + format_f64(n.f) + "`" + tail);
    }
  }
  ++pos_;
  return fail("expected value");
}

// Opens a container and counts its level. The step functions do not lower the depth when they meet
// the closing bracket, so the code that closes the container has to.
bool JsonReader::begin_container(char open, std::string_view expected) {
  ws();
  if (pos_ >= s_.size()) return eof_error();
  if (s_[pos_] != open) return invalid_type(expected);
  ++pos_;
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Returns 1 with the key read and the cursor after the colon, 0 once the closing brace is
// consumed, and -1 after an error. `first` must be true before the first step, and the caller must
// read or skip the value before the next one.
int JsonReader::next_in_object(bool& first, std::string& key) {
  context_ = '{';
  ws();
  if (pos_ >= s_.size()) {
    eof_error();
    return -1;
  }
  if (s_[pos_] == '}') {
    ++pos_;
    first = true;
    return 0;
  }
  if (!first) {
    if (s_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `}`");
      return -1;
    }
    ++pos_;
    ws();
    if (pos_ >= s_.size()) {
      eof_error();
      return -1;
    }
    // After a comma a brace is checked separately, so that {"a":1,} is reported as a trailing
    // comma and not as a bad key.
    if (s_[pos_] == '}') {
      ++pos_;
      fail("trailing comma");
      return -1;
    }
  }
  if (s_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
    return -1;
  }
  if (!parse_string_token(key)) return -1;
  ws();
  if (pos_ >= s_.size()) {
    eof_error();
    return -1;
  }
  if (s_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
    return -1;
  }
  ++pos_;
  first = false;
  return 1;
}

// The array counterpart: 1 means that an element follows and is still unread, 0 that the closing
// bracket is consumed, and -1 that an error is set.
int JsonReader::next_in_array(bool& first) {
  context_ = '[';
  ws();
  if (pos_ >= s_.size()) {
    eof_error();
    return -1;
  }
  if (s_[pos_] == ']') {
    ++pos_;
    first = true;
    return 0;
  }
  if (!first) {
    if (s_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `]`");
      return -1;
    }
    ++pos_;
    ws();
    if (pos_ >= s_.size()) {
      eof_error();
      return -1;
    }
    if (s_[pos_] == ']') {
      ++pos_;
      fail("trailing comma");
      return -1;
    }
  }
  first = false;
  return 1;
}

bool JsonReader::string(std::string& out) {
  ws();
  if (pos_ >= s_.size()) return eof_error();
  if (s_[pos_] != '"') return invalid_type("a string");
  return parse_string_token(out);
}

// Accepts integers from 0 to 4294967295. A number with a fraction or exponent is refused even when
// its value is whole, so 5.0 fails, and `out` is left untouched on failure.
bool JsonReader::u32(std::uint32_t& out) {
  ws();
  if (pos_ >= s_.size()) return eof_error();
  const char c = s_[pos_];
  if (c != '-' && (c < '0' || c > '9')) return invalid_type("u32");
  Number n;
  if (!parse_number_token(n)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u > std::numeric_limits<std::uint32_t>::max()) {
        return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
      }
      out = static_cast<std::uint32_t>(n.u);
      return true;
    case Number::kSigned:
      return fail("invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
    case Number::kFloat:
      return fail("invalid type: floating point `" + format_f64(n.f) + "`, expected u32");
  }
  return false;
}

bool JsonReader::value(Json& out) {
  // Containers nest through an explicit stack; depth is bounded by kMaxDepth like every read.
  struct Frame {
    Json* node;
    bool first = true;
  };
  std::vector<Frame> stack;
  const int base_depth = depth_;
  // Reads one value head into `slot`; containers are pushed to be filled.
  auto head = [&](Json& slot) -> bool {
    ws();
    if (pos_ >= s_.size()) return eof_error();
    const char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        ++pos_;
        // Continues the count of the enclosing records: a value that starts at level 8 has 120
        // levels left under a limit of 127.
        if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
        // The slot gets its container before its address is pushed, since later steps ask the node
        // whether it is an object or an array.
        slot = c == '{' ? Json::object() : Json::array();
        stack.push_back({&slot});
        return true;
      case '"': {
        std::string v;
        if (!parse_string_token(v)) return false;
        slot = std::move(v);
        return true;
      }
      case 't':
        if (!parse_literal("true")) return false;
        slot = true;
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        slot = false;
        return true;
      case 'n':
        if (!parse_literal("null")) return false;
        slot = nullptr;
        return true;
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!parse_number_token(n)) return false;
      if (n.kind == Number::kUnsigned) {
        slot = n.u;
      } else if (n.kind == Number::kSigned) {
        slot = n.i;
      } else {
        slot = n.f;
      }
      return true;
    }
    ++pos_;
    return fail("expected value");
  };
  if (!head(out)) return false;
  std::string key;
  while (!stack.empty()) {
    // This reference is used only up to the step below; head() may push another frame and move the
    // stack.
    Frame& f = stack.back();
    Json* node = f.node;
    int step;
    if (node->is_object()) {
      step = next_in_object(f.first, key);
    } else {
      step = next_in_array(f.first);
    }
    if (step < 0) return false;
    if (step == 0) {
      stack.pop_back();
      --depth_;
      continue;
    }
    Json* slot;
    if (node->is_object()) {
      // A repeated key keeps its first position and its last value.
      slot = &(*node)[key];
    } else {
      // The null is a placeholder that gives the element a place in the array, which head() then
      // fills directly.
      node->push_back(nullptr);
      slot = &node->back();
    }
    if (!head(*slot)) return false;
  }
  depth_ = base_depth;
  return true;
}

// Reads past one value without building it. The syntax is still checked in full, so a bad escape
// or an out-of-range number fails here too, but depth_ is left alone and the nesting limit does
// not apply.
bool JsonReader::skip() {
  // Iterative and unlimited in depth: a skipped value costs one byte of stack per level.
  std::vector<char> open;
  std::vector<bool> firsts;
  std::string scratch;
  auto head = [&]() -> bool {
    ws();
    if (pos_ >= s_.size()) return eof_error();
    const char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        ++pos_;
        open.push_back(c);
        firsts.push_back(true);
        return true;
      case '"':
        return parse_string_token(scratch);
      case 't':
        return parse_literal("true");
      case 'f':
        return parse_literal("false");
      case 'n':
        return parse_literal("null");
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      return parse_number_token(n);
    }
    ++pos_;
    return fail("expected value");
  };
  if (!head()) return false;
  while (!open.empty()) {
    // std::vector<bool> hands out proxies that cannot bind to bool&, so the flag is copied out and
    // written back after the step.
    bool first = firsts.back();
    int step;
    if (open.back() == '{') {
      step = next_in_object(first, scratch);
    } else {
      step = next_in_array(first);
    }
    firsts.back() = first;
    if (step < 0) return false;
    if (step == 0) {
      open.pop_back();
      firsts.pop_back();
      continue;
    }
    if (!head()) return false;
  }
  return true;
}

}  // namespace orvane::llm

namespace orvane::llm {
namespace {

constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Builds the value as nlohmann's own parser does, refusing depth past the limit and numbers past
// the range of a double on the way.
template <class J>
class BoundedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The callback is held by reference, so it must outlive the handler. With exceptions off, the
  // builder signals trouble through its return value.
  BoundedSax(J& out, const std::function<void(const std::string&)>& on_top_key)
      : dom_(out, /*allow_exceptions=*/false), on_top_key_(on_top_key) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    if (!std::isfinite(v)) return refuse("number out of range");
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // enter() runs first, so a container past the limit is refused before the builder allocates
  // anything for it.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& k) {
    // Depth 1 means directly inside the outermost container. For {"a":{"b":1}} just "a" is
    // reported, and an empty callback is skipped.
    if (depth_ == 1 && on_top_key_) on_top_key_(k);
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without its tag.
    std::string_view what = ex.what();
    // Drops the leading bracketed tag by cutting after the first "] ".
    if (!what.empty() && what.front() == '[') {
      if (const std::size_t close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    return refuse(std::string(what));
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    // Raised here and lowered in end_object and end_array, so exactly MAX_JSON_DEPTH levels are
    // still accepted.
    if (++depth_ > MAX_JSON_DEPTH) {
      return refuse(std::string(kRecursionLimit) + ": arrays and objects nest deeper than " +
                    std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    return true;
  }
  bool refuse(std::string message) {
    // Keeps the first reason. The parser's message can quote input bytes, so it is made valid
    // UTF-8. The false result returned by this method stops the parse.
    if (!error_) error_ = text::to_valid_utf8(message);
    return false;
  }

  // This class sits in nlohmann's detail namespace, outside its public interface, so check it when
  // the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const std::function<void(const std::string&)>& on_top_key_;
  int depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

// Parses the whole text into a J, or returns the reason as a string. Nothing partly built reaches
// the caller on failure.
template <class J>
std::expected<J, std::string> parse_bounded_json(std::string_view text,
                                                 const std::function<void(const std::string&)>& on_top_key) {
  // nlohmann's lexer takes a NUL byte for the end of input and would not look at what follows. The
  // position is counted from 1.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("unexpected NUL byte at byte " + std::to_string(nul + 1));
  }
  J out;
  BoundedSax<J> sax(out, on_top_key);
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax);
  // The fallback text covers a parse that stopped without any message having been recorded.
  if (!ok || sax.error()) return std::unexpected(sax.error().value_or("syntax error"));
  return out;
}

// The template is defined in this source file, so other files can link only against the types
// instantiated here. A further J needs its own line.
template std::expected<nlohmann::json, std::string> parse_bounded_json<nlohmann::json>(
    std::string_view, const std::function<void(const std::string&)>&);
template std::expected<nlohmann::ordered_json, std::string> parse_bounded_json<nlohmann::ordered_json>(
    std::string_view, const std::function<void(const std::string&)>&);

}  // namespace orvane::llm
