// Luau: the Lua rules (extract_lua.cc), plus type definitions (type Point = {...}, with or without
// export) as struct symbols that open no scope and whose insides are not walked.
#include "parsing/extractors.h"

namespace orvane::parsing {

// Defined in extract_lua.cc.
void extract_lua_family(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                        const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges,
                        bool type_definitions);

void extract_luau(std::string_view file, std::string_view source, TSNode node, const Scope& scope,
                  const LazyFqn& parent, std::vector<Symbol>& symbols, std::vector<RawEdge>& edges) {
  extract_lua_family(file, source, node, scope, parent, symbols, edges,
                     /*type_definitions=*/true);
}

}  // namespace orvane::parsing
