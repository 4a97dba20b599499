// The detection rule shared by the five detectors: visit the file set in order and answer yes at
// the first member whose path passes a rule's path test and whose text passes its text test. A
// member is read only when one of its path tests passes, and at most once. Internal.
#pragma once

#include <initializer_list>
#include <string_view>

#include "indexing/frameworks/frameworks.h"

namespace orvane::indexing::frameworks {

struct DetectRule {
  bool (*path_test)(std::string_view path);
  bool (*text_test)(std::string_view text);
};

inline bool detect_any(const DetectInput& input, std::initializer_list<DetectRule> rules) {
  for (const std::string& path : input.files) {
    bool wanted = false;
    for (const DetectRule& rule : rules) wanted = wanted || rule.path_test(path);
    if (!wanted) continue;
    auto text = input.reader(path);
    if (!text) continue;
    for (const DetectRule& rule : rules) {
      if (rule.path_test(path) && rule.text_test(*text)) return true;
    }
  }
  return false;
}

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// package.json files outside installed dependencies.
inline bool is_package_json(std::string_view path) {
  return path.ends_with("package.json") && path.find("node_modules") == std::string_view::npos;
}

}  // namespace orvane::indexing::frameworks
