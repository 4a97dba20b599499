/*
 * Folds ASCII letters by hand, so matching header names does not depend on the locale, and reduces
 * a Content-Type to its bare media type before testing it.
 */
#include "platform/http_headers.h"

#include <string>

#include "base/base.h"

namespace orvane::platform {

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The view points into `fields` and is valid only while that entry is unchanged.
std::optional<std::string_view> find_header(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  // Without a ';' `find` gives npos and the whole value is kept; ";application/json" leaves an
  // empty essence, which matches nothing.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const std::string lower = text::to_lower_ascii(essence);
  return lower == "application/json" ||
         (lower.starts_with("application/") && lower.ends_with("+json"));
}

}  // namespace orvane::platform
