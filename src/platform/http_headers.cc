#include "platform/http_headers.h"

namespace orvane::platform {

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace orvane::platform
