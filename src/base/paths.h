// Path texts: containment of one path under a root, compared as stored texts. Pure functions;
// thread-safe.
#pragma once

#include <string_view>

namespace orvane::paths {

// Which characters separate path components.
enum class Separators { kBoth, kSlash };

// True when `path` is `root` or lies under it: one trailing separator of root is ignored, the
// character after the root must be a separator, bytes compare exactly (case and drive letters
// included). kBoth treats '/' and '\' alike (stored path texts of any platform); kSlash only '/'
// (real paths on this system, where '\' may be part of a name).
bool path_within_root(std::string_view path, std::string_view root,
                      Separators separators = Separators::kBoth);

}  // namespace orvane::paths
