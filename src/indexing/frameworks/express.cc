/*
 * Recognises Express projects from their package file and turns route handlers and middleware into
 * call edges. Both kinds of edge leave from the same caller, the file's first symbol or its module
 * placeholder.
 */
#include "indexing/frameworks/detection.h"
#include "indexing/frameworks/edge_common.h"
#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {

bool ExpressDetector::detect(const DetectInput& input) const {
  return detect_any(input, {{is_package_json, [](std::string_view text) {
                               // The quotes belong to the searched text, so a dependency named
                               // "express-session" does not count as Express.
                               return contains_any(text, {"\"express\"", "'express'"});
                             }}});
}

std::vector<parsing::RawEdge> ExpressDetector::extract(std::string_view path, std::string_view content,
                                                       std::span<const parsing::Symbol> symbols) const {
  return extract_express_routes(path, content, symbols);
}

std::vector<parsing::RawEdge> extract_express_routes(std::string_view path, std::string_view content,
                                                     std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  if (!ends_with_any(path, {".js", ".ts", ".mjs", ".cjs"})) return edges;
  Caller caller = choose_any_caller(path, symbols);
  for (const RE2* re : {&patterns().express_route, &patterns().express_middleware}) {
    LineCounter lines(content);
    for_each_match(*re, content, [&](const Match& m) {
      edges.push_back(make_edge(caller, m.group1, lines.line_at(m.start), parsing::EdgeKind::Call));
    });
  }
  return edges;
}

}  // namespace orvane::indexing::frameworks
