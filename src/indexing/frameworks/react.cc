/*
 * Recognises React by its quoted package name in package.json and turns JSX elements into call
 * edges. Extraction chooses one caller per file and attributes every matched element to it,
 * whichever function the element really stands in.
 */
#include "indexing/frameworks/detection.h"
#include "indexing/frameworks/edge_common.h"
#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {

bool ReactDetector::detect(const DetectInput& input) const {
  return detect_any(input, {{is_package_json, [](std::string_view text) {
                               // The quotes are part of the search text, so a manifest naming just
                               // "react-dom" does not count.
                               return contains_any(text, {"\"react\"", "'react'"});
                             }}});
}

std::vector<parsing::RawEdge> ReactDetector::extract(std::string_view path, std::string_view content,
                                                     std::span<const parsing::Symbol> symbols) const {
  return extract_react_usages(path, content, symbols);
}

std::vector<parsing::RawEdge> extract_react_usages(std::string_view path, std::string_view content,
                                                   std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  if (!ends_with_any(path, {".tsx", ".jsx", ".js", ".ts"})) return edges;
  Caller caller = choose_caller(path, symbols, [](parsing::SymbolKind k) {
    return k == parsing::SymbolKind::Function || k == parsing::SymbolKind::Method;
  });
  LineCounter lines(content);
  // The whole dotted name is compared with the caller's, so inside Foo the element `<Foo>` is
  // dropped but `<Foo.Bar>` still gives an edge.
  for_each_match(patterns().jsx_component, content, [&](const Match& m) {
    // A component does not render itself.
    if (caller.symbol != nullptr && m.group1 == caller.symbol->name) return;
    edges.push_back(make_edge(caller, m.group1, lines.line_at(m.start), parsing::EdgeKind::Call));
  });
  return edges;
}

}  // namespace orvane::indexing::frameworks
