#include "query/reranker/merge.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>

#include "query/reranker/candidates.h"

namespace orvane::query {

namespace {

struct KeyHash {
  std::size_t operator()(const std::tuple<std::string, std::uint32_t, std::uint32_t>& k) const {
    std::size_t h = std::hash<std::string>{}(std::get<0>(k));
    h ^= std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(std::get<1>(k)) << 32) | std::get<2>(k)) +
         0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

std::uint32_t span(const CandidateHit& h) {
  return h.line_end >= h.line_start ? h.line_end - h.line_start : 0;
}

// The greater score; a NaN yields to the other (comparisons with NaN are false).
float max_score(float a, float b) {
  if (b > a) return b;
  if (a != a) return b;  // a is NaN
  return a;
}

// Appends h's lines that m does not hold yet (m.line_end as before the merge).
void join_content(CandidateHit& m, const CandidateHit& h) {
  if (h.content.empty()) return;
  const std::size_t skip =
      m.line_end >= h.line_start ? static_cast<std::size_t>(m.line_end - h.line_start) + 1 : 0;
  const std::vector<std::string_view> lines = split_lines(h.content);
  std::string rest;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (i > skip) rest += '\n';
    rest += lines[i];
  }
  if (rest.empty()) return;
  m.content += '\n';
  m.content += rest;
}

}  // namespace

std::vector<CandidateHit> merge_adjacent_hits(std::vector<CandidateHit> hits, std::size_t limit) {
  if (hits.empty()) return {};

  // Duplicates: first seen stays unless a later one scores strictly higher.
  std::vector<CandidateHit> unique;
  unique.reserve(hits.size());
  std::unordered_map<std::tuple<std::string, std::uint32_t, std::uint32_t>, std::size_t, KeyHash> by_key;
  for (CandidateHit& h : hits) {
    auto [it, inserted] = by_key.try_emplace({h.file, h.line_start, h.line_end}, unique.size());
    if (inserted) {
      unique.push_back(std::move(h));
    } else if (h.score > unique[it->second].score) {
      unique[it->second] = std::move(h);
    }
  }

  // Groups by file, in first-seen order (any order is allowed; this one is deterministic).
  std::vector<std::vector<CandidateHit>> groups;
  std::unordered_map<std::string, std::size_t> by_file;
  for (CandidateHit& h : unique) {
    auto [it, inserted] = by_file.try_emplace(h.file, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(h));
  }

  std::vector<CandidateHit> kept;
  for (std::vector<CandidateHit>& group : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const CandidateHit& a, const CandidateHit& b) { return a.line_start < b.line_start; });
    std::vector<CandidateHit> merged;
    for (CandidateHit& h : group) {
      if (merged.empty()) {
        merged.push_back(std::move(h));
        continue;
      }
      CandidateHit& m = merged.back();
      if (static_cast<std::uint64_t>(h.line_start) >
          static_cast<std::uint64_t>(m.line_end) + MERGE_GAP_LINES) {
        merged.push_back(std::move(h));
        continue;
      }
      const std::uint32_t e = std::max(m.line_end, h.line_end);
      if (e - std::min(e, m.line_start) >= MERGE_MAX_SPAN) {
        merged.push_back(std::move(h));
        continue;
      }
      join_content(m, h);
      m.line_end = e;
      m.score = max_score(m.score, h.score);
      if (!m.name && h.name) m.name = std::move(h.name);
      if (!m.fqn && h.fqn) m.fqn = std::move(h.fqn);
      if (!m.kind && h.kind) m.kind = std::move(h.kind);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const CandidateHit& a, const CandidateHit& b) { return span(a) > span(b); });
    const std::size_t group_start = kept.size();
    for (CandidateHit& h : merged) {
      bool inside = false;
      for (std::size_t k = group_start; k < kept.size() && !inside; ++k) {
        inside = kept[k].line_start <= h.line_start && kept[k].line_end >= h.line_end;
      }
      if (!inside) kept.push_back(std::move(h));
    }
  }

  // Highest score first, stable. A NaN score has no place among the others; it goes after all
  // of them (a comparator that calls NaN equal to everything is no strict weak order).
  std::vector<std::size_t> idx(kept.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const float x = kept[a].score, y = kept[b].score;
    const bool x_nan = x != x, y_nan = y != y;
    if (x_nan || y_nan) return !x_nan && y_nan;
    return x > y;
  });
  std::vector<CandidateHit> out;
  out.reserve(std::min(limit, idx.size()));
  for (std::size_t i = 0; i < idx.size() && out.size() < limit; ++i) out.push_back(std::move(kept[idx[i]]));
  return out;
}

}  // namespace orvane::query
