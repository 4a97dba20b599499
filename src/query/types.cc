/*
 * Writes query answers as compact JSON by appending to one output string that is passed down
 * through the helpers. The public functions start it empty; from there control goes from the
 * response to its hit lists, to single hits, to names and strings. Text taken from the data goes
 * through one escaping routine, while some fixed keys sit in literals together with their commas.
 * A helper puts no comma before or after its own value, so its caller must place it.
 */
#include "query/types.h"

#include <charconv>
#include <cmath>

namespace orvane::query {
namespace {

// Appends `s` as a quoted JSON string. Bytes from 0x20 up, apart from the quote and the backslash,
// are copied unchanged, so multi-byte UTF-8 stays unescaped.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    out += "null";
  }
}

void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out.push_back(':');
}

void put_names(std::string& out, const std::vector<std::string>& names) {
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_string(out, names[i]);
  }
  out.push_back(']');
}

void put_hit(std::string& out, const QueryHit& h) {
  out += "{";
  put_key(out, "file");
  put_string(out, h.file);
  out += ",\"line_start\":" + std::to_string(h.line_start);
  out += ",\"line_end\":" + std::to_string(h.line_end);
  out += ",\"score\":" + format_score(h.score);
  out += ",";
  put_key(out, "content");
  put_string(out, h.content);
  out += ",";
  put_key(out, "symbol");
  put_opt_string(out, h.symbol);
  // The test is for presence, not for value: a count of 0 is still written.
  if (h.callers) out += ",\"callers\":" + std::to_string(*h.callers);
  if (h.caller_files) out += ",\"caller_files\":" + std::to_string(*h.caller_files);
  if (!h.caller_names.empty()) {
    out += ",";
    put_key(out, "caller_names");
    put_names(out, h.caller_names);
  }
  if (!h.callee_names.empty()) {
    out += ",";
    put_key(out, "callee_names");
    put_names(out, h.callee_names);
  }
  if (h.callees) out += ",\"callees\":" + std::to_string(*h.callees);
  out += "}";
}

void put_hits(std::string& out, const std::vector<QueryHit>& hits) {
  out.push_back('[');
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_hit(out, hits[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string format_score(float score) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(score)) return "null";
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that read back as the same float,
  // and the fixed format keeps exponents out. Even the smallest floats stay well below 64
  // characters this way.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Whole numbers come out without a point: 1.0f gives "1", which becomes "1.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string to_json(const QueryHit& hit) {
  std::string out;
  put_hit(out, hit);
  return out;
}

std::string to_json(const QueryResponse& r) {
  std::string out;
  out += "{\"results\":";
  put_hits(out, r.results);
  out += ",\"pre_rerank_results\":";
  put_hits(out, r.pre_rerank_results);
  const QueryTiming& t = r.timing;
  out += ",\"timing\":{\"embed_ms\":" + std::to_string(t.embed_ms) +
         ",\"search_ms\":" + std::to_string(t.search_ms) + ",\"graph_ms\":" + std::to_string(t.graph_ms) +
         ",\"merge_ms\":" + std::to_string(t.merge_ms) + ",\"rerank_ms\":" + std::to_string(t.rerank_ms) +
         ",\"total_ms\":" + std::to_string(t.total_ms) + "}";
  out += ",\"rerank\":";
  if (r.rerank) {
    out += "{";
    put_key(out, "raw_request");
    put_string(out, r.rerank->raw_request);
    out += ",";
    put_key(out, "raw_response");
    put_string(out, r.rerank->raw_response);
    out += r.rerank->fallback_used ? ",\"fallback_used\":true," : ",\"fallback_used\":false,";
    put_key(out, "skip_reason");
    put_opt_string(out, r.rerank->skip_reason);
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

}  // namespace orvane::query
