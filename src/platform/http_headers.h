// HTTP header fields as (name, value) pairs in order, shared by the HTTP server and client. Names
// compare case-insensitively (ASCII), as HTTP defines them. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::platform {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// True when `a` and `b` are equal but for ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

// The value of the first field named `name`, or nullopt.
std::optional<std::string_view> find_header(const HeaderFields& fields, std::string_view name);

// True when a Content-Type value names JSON: its media type (before any ';' parameters, without
// surrounding spaces or tabs, in any ASCII case) is application/json or application/<x>+json.
bool is_json_media_type(std::string_view content_type);

}  // namespace orvane::platform
