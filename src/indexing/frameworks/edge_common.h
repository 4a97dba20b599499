// Pieces shared by the framework extraction rules: the per-file caller, line numbers of match
// positions, and iteration over successive matches. Internal to the frameworks library.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "parsing/parsing.h"

namespace orvane::indexing::frameworks {

// The caller of every edge of one file: the first symbol of the file that `accept` takes, else the
// file's "<module>" placeholder. `symbol` points at the chosen symbol, or is null.
struct Caller {
  parsing::CallRef ref;
  const parsing::Symbol* symbol = nullptr;
};

template <class Accept>
Caller choose_caller(std::string_view path, std::span<const parsing::Symbol> symbols, Accept accept) {
  for (const parsing::Symbol& s : symbols) {
    if (s.file == path && accept(s.kind)) return {{s.file, s.scope, s.name}, &s};
  }
  return {{std::string(path), {}, "<module>"}, nullptr};
}

inline Caller choose_any_caller(std::string_view path, std::span<const parsing::Symbol> symbols) {
  return choose_caller(path, symbols, [](parsing::SymbolKind) { return true; });
}

// 1 + the number of '\n' before a position. Positions must be asked in ascending order; the
// counter moves forward only, so a whole pass costs one scan of the text.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  std::uint32_t line_at(std::size_t pos) {
    pos = std::min(pos, text_.size());
    if (pos < pos_) {  // not expected; stay correct anyway
      pos_ = 0;
      line_ = 1;
    }
    line_ += static_cast<std::uint32_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                   text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    pos_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
};

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view group1;  // empty when the pattern has no group 1 or it did not take part
};

// Calls `on_match` for each successive non-overlapping match of `re` in `text`, from the start.
template <class OnMatch>
void for_each_match(const RE2& re, std::string_view text, OnMatch on_match) {
  re2::StringPiece groups[2];
  int ngroups = std::min(2, re.NumberOfCapturingGroups() + 1);
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, ngroups)) {
    Match m;
    m.start = static_cast<std::size_t>(groups[0].data() - text.data());
    m.end = m.start + groups[0].size();
    if (ngroups > 1 && groups[1].data() != nullptr) {
      m.group1 = std::string_view(groups[1].data(), groups[1].size());
    }
    on_match(m);
    // An empty match moves on by one byte so that the loop ends.
    pos = m.end > m.start ? m.end : m.end + 1;
  }
}

inline parsing::RawEdge make_edge(const Caller& caller, std::string_view to_name, std::uint32_t line,
                                  parsing::EdgeKind kind) {
  parsing::RawEdge edge;
  edge.from = caller.ref;
  edge.to_name = std::string(to_name);
  edge.line = line;
  edge.kind = kind;
  return edge;
}

inline bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings) {
    if (path.ends_with(e)) return true;
  }
  return false;
}

}  // namespace orvane::indexing::frameworks
