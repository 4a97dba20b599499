// Lexical path operations on path texts in which both '/' and '\' separate components, as import
// resolution needs them: repository paths may come from either kind of system. A leading drive
// (such as "C:") and a leading root separator belong to the first component. Nothing here touches
// the file system. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::indexing::paths {

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// Every '\' turned into '/'.
std::string slash_form(std::string_view p);
// Every '/' turned into '\'.
std::string backslash_form(std::string_view p);

// `p` without its last component. The parent of a bare file name is the empty path; the empty
// path, a bare root and a bare drive have none.
std::optional<std::string> parent(std::string_view p);

// The last component without its extension (the part from its last '.' on; a name whose only '.'
// is its first character keeps it). Nothing for an empty last component, "..", or a stem that is
// not valid UTF-8.
std::optional<std::string> stem(std::string_view p);

// The last component (after trailing separators), possibly empty.
std::string_view file_name(std::string_view p);

// True when `p` starts with a separator or a drive.
bool is_absolute(std::string_view p);

// `r` appended to `d` with one '\' between them: none when `d` is empty, a bare drive, or already
// ends in a separator; an empty `r` leaves `d` followed by a separator; an absolute `r` replaces `d`.
std::string join(std::string_view d, std::string_view r);

// The lexically normalised join of `dir` and `relative`, in slash form: "." components dropped,
// each ".." removing the component before it (or dropped when there is none).
std::string join_normalize(std::string_view dir, std::string_view relative);

}  // namespace orvane::indexing::paths
