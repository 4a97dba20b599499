/*
 * Splits a query text into plain words and filter values, then narrows candidate hits by them.
 * Values of one filter type are alternatives, while the different types must all accept a hit.
 * Path, language and kind tests run first; names are then matched by substring, with edit distance
 * as the fallback when that leaves nothing. Text is compared as decoded characters where lengths
 * matter, and parsing relies on the decoder moving its position forward even for malformed bytes.
 */
#include "query/filters.h"

#include <algorithm>
#include <array>

#include "base/base.h"
#include "parsing/parsing.h"

namespace orvane::query {
namespace {

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = text::decode_utf8(s, pos);
    // A malformed sequence counts as one replacement character, so it still takes part in the
    // distance.
    out.push_back(cp ? *cp : U'\uFFFD');
  }
  return out;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::pair<std::string, QueryFilters> parse_query_filters(std::string_view q) {
  QueryFilters f;
  std::vector<std::string> words;
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "kind:", "language:", "lang:", "path:", "name:"};
  std::size_t pos = 0;
  // Tests the character at p and, when asked, reports where the following one starts. Malformed
  // input is not a space, so it stays inside a word.
  auto at_space = [&](std::size_t p, std::size_t* next) {
    std::size_t n = p;
    auto cp = text::decode_utf8(q, n);
    if (next) *next = n;
    return cp && text::is_unicode_whitespace(*cp);
  };
  auto token_end = [&](std::size_t p) {
    while (p < q.size()) {
      std::size_t n;
      if (at_space(p, &n)) break;
      p = n;
    }
    return p;
  };
  while (pos < q.size()) {
    std::size_t n;
    if (at_space(pos, &n)) {
      pos = n;
      continue;
    }
    // Prefixes are ASCII, so a lower-cased byte comparison of the next bytes decides; a character
    // whose lower case is an ASCII letter of a prefix (the Kelvin sign) is also honoured by ICU.
    std::string head = text::to_lower_unicode(q.substr(pos, std::min<std::size_t>(q.size() - pos, 32)));
    int which = -1;
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
      if (head.starts_with(kPrefixes[i])) {
        which = static_cast<int>(i);
        break;
      }
    }
    // Prefixes count just where a token starts: "foo:kind:x" is consumed whole as a plain word.
    if (which < 0) {
      std::size_t end = token_end(pos);
      words.emplace_back(q.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // Skip the prefix's characters (the lower-cased head maps characters one to one here for
    // ASCII prefixes: count characters, not bytes).
    std::size_t skip = kPrefixes[which].size();
    // With a Kelvin sign as its first letter, "kind:" takes seven bytes in the query but five
    // characters, so advancing by bytes would stop inside the prefix.
    for (std::size_t i = 0; i < skip && pos < q.size(); ++i) text::decode_utf8(q, pos);
    // A prefix that ends the query has no value and is dropped without leaving a word behind.
    if (pos >= q.size()) break;
    std::string value;
    const char c = q[pos];
    // Quotes let a value contain spaces, as in path:"my dir/a". An unclosed quote takes the rest
    // of the query. After a closing quote the next token starts at once, so kind:"fn"foo gives the
    // kind "fn" and the word "foo".
    if (c == '"' || c == '\'') {
      std::size_t close = q.find(c, pos + 1);
      if (close == std::string_view::npos) {
        value = std::string(q.substr(pos + 1));
        pos = q.size();
      } else {
        value = std::string(q.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      }
    } else {
      std::size_t end = token_end(pos);
      value = std::string(q.substr(pos, end - pos));
      pos = end;
    }
    // In "path: foo" the unquoted value ends at the space and is empty, so the prefix disappears
    // and "foo" becomes an ordinary word.
    if (value.empty()) continue;
    switch (which) {
      case 0:
        f.kinds.push_back(text::to_lower_unicode(value));
        break;
      case 1:
      case 2:
        f.languages.push_back(text::to_lower_unicode(value));
        break;
      case 3:
        f.paths.push_back(std::move(value));
        break;
      default:
        f.names.push_back(std::move(value));
        break;
    }
  }
  return {text::join(words, " "), std::move(f)};
}

// Both sides are compared exactly, so callers pass lower-cased text. The relation is not
// symmetric: "ts" accepts "typescript" and "tsx", while "tsx" accepts just "tsx".
bool language_matches(std::string_view value, std::string_view name) {
  struct Alias {
    std::initializer_list<std::string_view> values;
    std::initializer_list<std::string_view> names;
  };
  static const Alias kAliases[] = {
      {{"c"}, {"c"}},
      {{"ts", "typescript"}, {"typescript", "tsx"}},
      {{"tsx"}, {"tsx"}},
      {{"js", "javascript"}, {"javascript"}},
      {{"py", "python"}, {"python"}},
      {{"rs", "rust"}, {"rust"}},
      {{"go", "golang"}, {"go"}},
      {{"cs", "c#", "csharp"}, {"csharp"}},
      {{"rb", "ruby"}, {"ruby"}},
      {{"kt", "kotlin"}, {"kotlin"}},
      {{"cpp", "c++", "cxx"}, {"cpp"}},
      {{"php"}, {"php"}},
      {{"java"}, {"java"}},
      {{"dart"}, {"dart"}},
      {{"swift"}, {"swift"}},
  };
  for (const auto& a : kAliases) {
    if (std::find(a.values.begin(), a.values.end(), value) != a.values.end() &&
        std::find(a.names.begin(), a.names.end(), name) != a.names.end()) {
      return true;
    }
  }
  return false;
}

std::vector<CandidateHit> filter_hits(std::vector<CandidateHit> hits, const QueryFilters& f) {
  // Separators are unified on both sides, so a value written src\query matches src/query/x.cc.
  // Case still counts for paths.
  std::vector<std::string> paths;
  for (const auto& p : f.paths) paths.push_back(slashes(p));
  std::vector<CandidateHit> out;
  for (auto& h : hits) {
    if (!paths.empty()) {
      const std::string file = slashes(h.file);
      if (std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return contains(file, p); }))
        continue;
    }
    if (!f.languages.empty()) {
      const std::string_view lang = parsing::language_filter_name(parsing::detect_language(h.file));
      if (std::none_of(f.languages.begin(), f.languages.end(), [&](const std::string& v) {
            // The substring test admits partial names, such as "script" for "typescript"; the
            // alias table adds spellings that are not substrings, such as "golang" for "go".
            return contains(lang, v) || language_matches(v, lang);
          })) {
        continue;
      }
    }
    // A hit without a kind passes, since there is nothing to compare.
    if (!f.kinds.empty() && h.kind) {
      const std::string kind = text::to_lower_unicode(*h.kind);
      if (std::none_of(f.kinds.begin(), f.kinds.end(),
                       [&](const std::string& v) { return contains(kind, v); }))
        continue;
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<CandidateHit> fuzzy_name_filter(std::vector<CandidateHit> hits,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> values;
  for (const auto& n : names) values.push_back(text::to_lower_unicode(n));
  std::vector<CandidateHit> out;
  for (auto& h : hits) {
    // Unlike the substring stage, this one drops hits without a name.
    if (!h.name) continue;
    const std::string name = text::to_lower_unicode(*h.name);
    // The bound of 2 makes larger distances return early as at least 3. "parsr" is kept for
    // "parser" at distance 1.
    if (std::any_of(values.begin(), values.end(),
                    [&](const std::string& v) { return bounded_levenshtein(name, v, 2) < 3; })) {
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<CandidateHit> apply_filters(std::vector<CandidateHit> hits, const QueryFilters& f) {
  auto kept = filter_hits(std::move(hits), f);
  if (f.names.empty()) return kept;
  std::vector<std::string> values;
  for (const auto& n : f.names) values.push_back(text::to_lower_unicode(n));
  std::vector<CandidateHit> by_substring;
  // Hits are copied, not moved, because the fallback below still needs the full list. Unnamed hits
  // are kept here, and one of them is enough to make this stage's result non-empty.
  for (const auto& h : kept) {
    if (!h.name) {
      by_substring.push_back(h);
      continue;
    }
    const std::string name = text::to_lower_unicode(*h.name);
    if (std::any_of(values.begin(), values.end(), [&](const std::string& v) { return contains(name, v); })) {
      by_substring.push_back(h);
    }
  }
  if (!by_substring.empty()) return by_substring;
  return fuzzy_name_filter(std::move(kept), f.names);
}

std::uint32_t bounded_levenshtein(std::string_view a, std::string_view b, std::uint32_t max) {
  auto ca = chars_of(text::to_lower_unicode(a));
  auto cb = chars_of(text::to_lower_unicode(b));
  // Widened to 64 bits so that the largest possible bound does not wrap to zero when one is added.
  const std::uint64_t over = static_cast<std::uint64_t>(max) + 1;
  const auto cap = [&](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
  };
  const std::size_t diff = ca.size() > cb.size() ? ca.size() - cb.size() : cb.size() - ca.size();
  // The length difference is a lower bound on the distance: "map" and "mapper" differ by 3, so a
  // bound of 2 is settled without building the table.
  if (diff > max) return cap(over);
  const auto& cols = ca.size() <= cb.size() ? ca : cb;
  const auto& rows = ca.size() <= cb.size() ? cb : ca;
  // Two rows sized by the shorter text suffice, because a cell depends on its left neighbour and
  // on the row above.
  std::vector<std::uint64_t> prev(cols.size() + 1), cur(cols.size() + 1);
  for (std::size_t j = 0; j <= cols.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= rows.size(); ++i) {
    cur[0] = i;
    std::uint64_t least = cur[0];
    for (std::size_t j = 1; j <= cols.size(); ++j) {
      const std::uint64_t sub = prev[j - 1] + (cols[j - 1] == rows[i - 1] ? 0 : 1);
      cur[j] = std::min({sub, cur[j - 1] + 1, prev[j] + 1});
      least = std::min(least, cur[j]);
    }
    // Later rows cannot fall below the minimum of this one, so the result is already decided. For
    // "abc" and "xyz" with a bound of 2, the row minima are 1, 2 and 3, and the third row returns
    // 3.
    if (least > max) return cap(over);
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. Two empty texts skip the loop and give 0.
  return cap(prev[cols.size()]);
}

}  // namespace orvane::query
