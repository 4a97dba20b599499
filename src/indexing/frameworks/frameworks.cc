/*
 * Builds the list of framework detectors and runs it in two phases. Detection asks each detector
 * about the repository and keeps the positions of those that agree; extraction then visits just
 * those positions for a file and joins their edges. Before detection has run the list of positions
 * is empty, so extraction gives no edges.
 */
#include "indexing/frameworks/frameworks.h"

#include <utility>

#include "indexing/frameworks/detection.h"

namespace orvane::indexing::frameworks {

FrameworkRegistry new_framework_registry() {
  FrameworkRegistry registry;
  // The push order gives the indexes in `active` their meaning and decides the order in which
  // edges of different frameworks come out.
  registry.detectors.push_back(std::make_unique<ReactDetector>());
  registry.detectors.push_back(std::make_unique<ExpressDetector>());
  registry.detectors.push_back(std::make_unique<DjangoDetector>());
  registry.detectors.push_back(std::make_unique<SpringDetector>());
  registry.detectors.push_back(std::make_unique<GoGinDetector>());
  return registry;
}

void detect_frameworks(FrameworkRegistry& registry, const DetectInput& input) {
  registry.active.clear();
  for (std::size_t i = 0; i < registry.detectors.size(); ++i) {
    if (registry.detectors[i]->detect(input)) registry.active.push_back(i);
  }
  registry.detected = true;
}

std::vector<parsing::RawEdge> extract_framework_edges(const FrameworkRegistry& registry,
                                                      std::string_view path, std::string_view content,
                                                      std::span<const parsing::Symbol> symbols) {
  std::vector<parsing::RawEdge> edges;
  for (std::size_t index : registry.active) {
    // An index beyond the detector list is skipped rather than read out of bounds.
    if (index >= registry.detectors.size()) continue;
    std::vector<parsing::RawEdge> more = registry.detectors[index]->extract(path, content, symbols);
    edges.insert(edges.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return edges;
}

platform::RepoFileReaderOptions detection_reader_options(std::string root) {
  return platform::RepoFileReaderOptions{
      .root = std::move(root), .max_bytes = platform::REPO_FILE_PROBE_LIMIT, .log_target = FRAMEWORKS_LOG_TARGET};
}

}  // namespace orvane::indexing::frameworks
