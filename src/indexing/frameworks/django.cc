/*
 * Recognises Django projects and turns URL configuration into call edges from one caller per file.
 * Extraction passes straight to a free function that runs two regex passes over the text, so edges
 * come out grouped by pattern and not by line.
 */
#include "indexing/frameworks/detection.h"
#include "indexing/frameworks/edge_common.h"
#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {

bool DjangoDetector::detect(const DetectInput& input) const {
  return detect_any(
      input,
      {{[](std::string_view path) { return path.ends_with(".py"); },
        [](std::string_view text) {
          return contains_any(text, {"from django", "import django"});
        }},
       {[](std::string_view path) { return path.ends_with("manage.py") || path.ends_with("settings.py"); },
        [](std::string_view text) { return contains_any(text, {"django"}); }}});
}

std::vector<parsing::RawEdge> DjangoDetector::extract(std::string_view path, std::string_view content,
                                                      std::span<const parsing::Symbol> symbols) const {
  return extract_django_routes(path, content, symbols);
}

std::vector<parsing::RawEdge> extract_django_routes(std::string_view path, std::string_view content,
                                                    std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  // Only the ending is tested, so myurls.py is taken as well as urls.py.
  if (!path.ends_with("urls.py")) return edges;
  Caller caller = choose_any_caller(path, symbols);
  // A route that fits both patterns, such as AboutView.as_view(), gives two equal edges. Each pass
  // starts at the top again, hence a new line counter.
  for (const RE2* re : {&patterns().django_function_view, &patterns().django_class_view}) {
    LineCounter lines(content);
    for_each_match(*re, content, [&](const Match& m) {
      edges.push_back(make_edge(caller, m.group1, lines.line_at(m.start), parsing::EdgeKind::Call));
    });
  }
  return edges;
}

}  // namespace orvane::indexing::frameworks
