#include <optional>

#include "indexing/frameworks/detection.h"
#include "indexing/frameworks/edge_common.h"
#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {

bool SpringDetector::detect(const DetectInput& input) const {
  return detect_any(
      input,
      {{[](std::string_view path) { return path.ends_with(".java"); },
        [](std::string_view text) { return contains_any(text, {"org.springframework"}); }},
       {[](std::string_view path) { return path.ends_with("pom.xml") || path.ends_with("build.gradle"); },
        [](std::string_view text) {
          return contains_any(text, {"spring-boot", "springframework"});
        }}});
}

std::vector<parsing::RawEdge> SpringDetector::extract(std::string_view path, std::string_view content,
                                                      std::span<const parsing::Symbol> symbols) const {
  return extract_spring(path, content, symbols);
}

namespace {

// The first method-like text at or after a position. Mapping annotations come in ascending order,
// and the pattern has no anchors or word boundaries, so a match found from an earlier position that
// starts at or after a later one is also the first match from that later one, and no match from an
// earlier position means none from any later one. Reusing the last answer keeps a file with many
// annotations and few methods from being rescanned to its end once per annotation.
class MethodFinder {
 public:
  explicit MethodFinder(std::string_view content) : content_(content) {}

  std::optional<Match> first_from(std::size_t from) {
    if (searched_) {
      if (!last_) return std::nullopt;
      if (last_->start >= from) return last_;
    }
    searched_ = true;
    last_.reset();
    re2::StringPiece groups[2];
    if (patterns().spring_method.Match(content_, from, content_.size(), RE2::UNANCHORED, groups, 2)) {
      Match m;
      m.start = static_cast<std::size_t>(groups[0].data() - content_.data());
      m.end = m.start + groups[0].size();
      m.group1 = std::string_view(groups[1].data(), groups[1].size());
      last_ = m;
    }
    return last_;
  }

 private:
  std::string_view content_;
  bool searched_ = false;
  std::optional<Match> last_;
};

}  // namespace

std::vector<parsing::RawEdge> extract_spring(std::string_view path, std::string_view content,
                                             std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  if (!ends_with_any(path, {".java", ".kt"})) return edges;
  Caller caller =
      choose_caller(path, symbols, [](parsing::SymbolKind k) { return k == parsing::SymbolKind::Class; });

  {
    LineCounter lines(content);
    for_each_match(patterns().spring_autowired, content, [&](const Match& m) {
      edges.push_back(make_edge(caller, m.group1, lines.line_at(m.start), parsing::EdgeKind::Uses));
    });
  }

  LineCounter lines(content);
  MethodFinder methods(content);
  for_each_match(patterns().spring_mapping, content, [&](const Match& mapping) {
    auto method = methods.first_from(mapping.end);
    if (!method) return;
    edges.push_back(make_edge(caller, method->group1, lines.line_at(mapping.end), parsing::EdgeKind::Call));
  });
  return edges;
}

}  // namespace orvane::indexing::frameworks
