/*
 * Reports which of the node kinds and fields passed in are absent from a grammar. Each name is
 * looked up in the compiled TSLanguage and, if found there, in the grammar's node-types.json,
 * whose path comes from the kOrvaneGrammarNodeTypes table. An empty result means that both know
 * all the names.
 */
#include "parsing/grammar_coverage.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "orvane_grammar_node_types.h"

namespace orvane::parsing {

namespace {

struct NodeTypeNames {
  // Stays false when no table entry names the grammar, or its file cannot be opened or is not
  // valid JSON.
  bool loaded = false;
  // std::less<> lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> kinds;
  std::set<std::string, std::less<>> fields;
};

// Gathers names at every depth by recursion. For {"type": "a", "fields": {"name": {"types":
// [{"type": "b"}]}}} it adds the kinds a and b and the field name.
void collect(const nlohmann::json& j, NodeTypeNames& out) {
  if (j.is_array()) {
    for (const auto& e : j) collect(e, out);
    return;
  }
  if (!j.is_object()) return;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) out.kinds.insert(it->get<std::string>());
  if (auto it = j.find("fields"); it != j.end() && it->is_object()) {
    for (auto f = it->begin(); f != it->end(); ++f) {
      out.fields.insert(f.key());
      collect(f.value(), out);
    }
  }
  for (const char* key : {"children", "subtypes", "types"}) {
    if (auto it = j.find(key); it != j.end()) collect(*it, out);
  }
}

NodeTypeNames load_node_types(std::string_view grammar_name) {
  NodeTypeNames names;
  for (const OrvaneGrammarNodeTypes& entry : kOrvaneGrammarNodeTypes) {
    if (grammar_name != entry.grammar) continue;
    std::ifstream in(entry.path);
    if (!in) return names;
    // Malformed JSON gives a discarded value here instead of an exception.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return names;
    collect(j, names);
    names.loaded = true;
  }
  return names;
}

}  // namespace

std::vector<std::string> missing_grammar_names(std::string_view grammar_name, const TSLanguage* grammar,
                                               std::initializer_list<std::string_view> kinds,
                                               std::initializer_list<std::string_view> fields) {
  std::vector<std::string> missing;
  const NodeTypeNames json = load_node_types(grammar_name);
  // An unread file is reported once; the JSON checks below are then skipped, so they do not add an
  // entry for each name.
  if (!json.loaded) missing.push_back("node-types.json of " + std::string(grammar_name));
  for (std::string_view k : kinds) {
    const auto len = static_cast<uint32_t>(k.size());
    // The last argument asks first for a named node, then for an anonymous token; id 0 means not
    // found.
    const bool compiled = ts_language_symbol_for_name(grammar, k.data(), len, true) != 0 ||
                          ts_language_symbol_for_name(grammar, k.data(), len, false) != 0;
    if (!compiled) {
      missing.push_back("kind " + std::string(k));
    } else if (json.loaded && !json.kinds.contains(k)) {
      missing.push_back("kind " + std::string(k) + " (node-types.json)");
    }
  }
  for (std::string_view f : fields) {
    const bool compiled =
        ts_language_field_id_for_name(grammar, f.data(), static_cast<uint32_t>(f.size())) != 0;
    if (!compiled) {
      missing.push_back("field " + std::string(f));
    } else if (json.loaded && !json.fields.contains(f)) {
      missing.push_back("field " + std::string(f) + " (node-types.json)");
    }
  }
  return missing;
}

}  // namespace orvane::parsing
