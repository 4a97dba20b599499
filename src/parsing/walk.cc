/*
 * Resolves kind names once, when a KindSet is built, into a table indexed by grammar symbol, so
 * that matching a node needs no string comparison.
 */
#include "parsing/walk.h"

namespace orvane::parsing {

KindSet::KindSet(const TSLanguage* grammar, std::initializer_list<std::string_view> names, bool named_only)
    : named_only_(named_only) {
  const uint32_t count = ts_language_symbol_count(grammar);
  table_.assign(count, -1);
  for (uint32_t sym = 0; sym < count; ++sym) {
    const char* kind = ts_language_symbol_name(grammar, static_cast<TSSymbol>(sym));
    if (kind == nullptr) continue;
    int index = 0;
    for (std::string_view name : names) {
      if (name == kind) {
        table_[sym] = static_cast<std::int8_t>(index);
        // The first equal name wins, so a duplicate later in the list is never matched.
        break;
      }
      ++index;
    }
  }
}

}  // namespace orvane::parsing
