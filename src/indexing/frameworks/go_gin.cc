/*
 * Recognises gin repositories by the module path in a go.mod file and turns route registrations in
 * Go source into call edges. The class method hands over to a free function, which picks one
 * caller for the whole file and makes one edge per pattern match, so edges follow the order of the
 * text.
 */
#include "indexing/frameworks/detection.h"
#include "indexing/frameworks/edge_common.h"
#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {

// The gin module path as a go.mod require line names it.
inline constexpr std::string_view GIN_MODULE_PATH = "github.com/gin-gonic/gin";

bool GoGinDetector::detect(const DetectInput& input) const {
  return detect_any(input, {{[](std::string_view path) { return path.ends_with("go.mod"); },
                             [](std::string_view text) { return contains_any(text, {GIN_MODULE_PATH}); }}});
}

std::vector<parsing::RawEdge> GoGinDetector::extract(std::string_view path, std::string_view content,
                                                     std::span<const parsing::Symbol> symbols) const {
  return extract_gin_routes(path, content, symbols);
}

std::vector<parsing::RawEdge> extract_gin_routes(std::string_view path, std::string_view content,
                                                 std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  if (!path.ends_with(".go")) return edges;
  Caller caller = choose_any_caller(path, symbols);
  LineCounter lines(content);
  for_each_match(patterns().gin_route, content, [&](const Match& m) {
    std::string_view handler = m.group1;
    // The last dot is the split: `api.users.List` gives the callee List with import path
    // api.users, while a plain `List` has no dot, stays whole and leaves the import path unset.
    std::size_t dot = handler.rfind('.');
    parsing::RawEdge edge =
        make_edge(caller, dot == std::string_view::npos ? handler : handler.substr(dot + 1),
                  lines.line_at(m.start), parsing::EdgeKind::Call);
    if (dot != std::string_view::npos) edge.import_path = std::string(handler.substr(0, dot));
    edges.push_back(std::move(edge));
  });
  return edges;
}

}  // namespace orvane::indexing::frameworks
