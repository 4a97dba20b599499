// Filter prefixes in a query text ("kind:", "language:"/"lang:", "path:", "name:"), the test of
// candidates against them, the language aliases, the bounded edit distance of the name test and
// the short name of a chunk's symbol reference.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/reranker/hit.h"
#include "store/store.h"

namespace orvane::query {

struct QueryFilters {
  std::vector<std::string> kinds;      // lower-cased
  std::vector<std::string> languages;  // lower-cased
  std::vector<std::string> paths;      // as written
  std::vector<std::string> names;      // as written
  bool empty() const { return kinds.empty() && languages.empty() && paths.empty() && names.empty(); }
  friend bool operator==(const QueryFilters&, const QueryFilters&) = default;
};

// The cleaned query (the other words joined by single spaces) and the filters.
std::pair<std::string, QueryFilters> parse_query_filters(std::string_view query);

// The path, language and kind tests.
std::vector<CandidateHit> filter_hits(std::vector<CandidateHit> hits, const QueryFilters& filters);
// The edit-distance stage of the name test: named candidates within distance 2 of a value.
std::vector<CandidateHit> fuzzy_name_filter(std::vector<CandidateHit> hits,
                                            const std::vector<std::string>& names);
// `filter_hits`, then the name test (substring stage, else `fuzzy_name_filter`).
std::vector<CandidateHit> apply_filters(std::vector<CandidateHit> hits, const QueryFilters& filters);

// True when `value` is an alias of the language named `language_name` ("ts" of "tsx", ...).
bool language_matches(std::string_view value, std::string_view language_name);

// The edit distance of the lower-cased texts (by character) when at most `max`; otherwise a
// number above `max` (`max` + 1 when the computation stops early).
std::uint32_t bounded_levenshtein(std::string_view a, std::string_view b, std::uint32_t max);

// Symbol references and short names, as the store's rows write them.
using store::fqn_from_ref;
using store::short_name;
using store::symbol_name_from_ref;

}  // namespace orvane::query
