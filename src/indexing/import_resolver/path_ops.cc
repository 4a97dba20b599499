/*
 * Cuts and joins path texts by byte position. The functions that cut measure the drive and root
 * separator as a head, then scan backwards from the end and stop at that head, so trimming cannot
 * eat a root or drive. join only concatenates, and join_normalize splits its result into
 * components and rebuilds them with slashes.
 */
#include "indexing/import_resolver/path_ops.h"

#include <vector>

#include "base/base.h"

namespace orvane::indexing::paths {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Needs a letter before the colon, so "1:" is an ordinary name.
std::size_t drive_length(std::string_view p) {
  return (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') ? 2 : 0;
}

// Length of the drive and root separator at the start of `p`.
std::size_t head_length(std::string_view p) {
  // Gives 3 for "C:\x", 2 for "C:x", 1 for "/x" and 0 for "x".
  std::size_t head = drive_length(p);
  if (head < p.size() && is_separator(p[head])) ++head;
  return head;
}

// The end of `p` once trailing separators and trailing "." components (other than a leading one)
// are removed, never cutting into the first `head` bytes.
std::size_t trimmed_end(std::string_view p, std::size_t head, std::size_t end) {
  // Removing a dot can expose another separator, hence the loop: "a/b/./" shrinks to "a/b/.", then
  // "a/b/", then "a/b".
  for (;;) {
    while (end > head && is_separator(p[end - 1])) --end;
    std::size_t start = end;
    while (start > head && !is_separator(p[start - 1])) --start;
    bool is_dot = end - start == 1 && p[start] == '.';
    if (!is_dot || start == head) return end;
    end = start;
  }
}

}  // namespace

std::string slash_form(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string backslash_form(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool is_absolute(std::string_view p) { return (!p.empty() && is_separator(p[0])) || drive_length(p) > 0; }

std::optional<std::string> parent(std::string_view p) {
  std::size_t head = head_length(p);
  std::size_t end = trimmed_end(p, head, p.size());
  if (end == head) return std::nullopt;
  std::size_t start = end;
  while (start > head && !is_separator(p[start - 1])) --start;
  // The second trim drops what stood between the two components, so the parent of "a/./b" is "a";
  // the head is kept, so the parent of "/a" is "/".
  std::size_t parent_end = trimmed_end(p, head, start);
  return std::string(p.substr(0, parent_end));
}

std::string_view file_name(std::string_view p) {
  std::size_t head = head_length(p);
  std::size_t end = p.size();
  while (end > head && is_separator(p[end - 1])) --end;
  std::size_t start = end;
  while (start > head && !is_separator(p[start - 1])) --start;
  return p.substr(start, end - start);
}

std::optional<std::string> stem(std::string_view p) {
  std::string_view name = file_name(p);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar", and ".env" stays whole.
  std::string_view s = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::string join(std::string_view d, std::string_view r) {
  if (is_absolute(r) || d.empty()) return std::string(r);
  std::string out(d);
  // d is not empty here, so back() is valid. A bare drive gets no separator, since "C:x" and
  // "C:\x" are different paths.
  if (!is_separator(d.back()) && !(drive_length(d) == d.size())) out += '\\';
  out += r;
  return out;
}

std::string join_normalize(std::string_view dir, std::string_view relative) {
  std::string joined = join(dir, relative);
  // The components below are views into joined, which must therefore stay alive and unchanged
  // until the output is built.
  std::string_view p = joined;

  enum class Kind { kDrive, kRoot, kName };
  struct Component {
    Kind kind;
    std::string_view text;
  };
  std::vector<Component> list;

  std::size_t pos = drive_length(p);
  if (pos > 0) list.push_back({Kind::kDrive, p.substr(0, pos)});
  if (pos < p.size() && is_separator(p[pos])) {
    list.push_back({Kind::kRoot, p.substr(pos, 1)});
    ++pos;
  }
  while (pos < p.size()) {
    std::size_t next = pos;
    while (next < p.size() && !is_separator(p[next])) ++next;
    std::string_view name = p.substr(pos, next - pos);
    // May land one past the end after the last component; the loop condition then stops before any
    // access.
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!list.empty()) list.pop_back();
      continue;
    }
    list.push_back({Kind::kName, name});
  }

  std::string out;
  Kind previous = Kind::kRoot;  // nothing before the first component needs a separator
  for (const Component& c : list) {
    switch (c.kind) {
      case Kind::kDrive:
        out += c.text;
        break;
      case Kind::kRoot:
        out += '/';
        break;
      case Kind::kName:
        // Only two neighbouring names need a slash: a root has already written its own, and "C:x"
        // must not turn into "C:/x".
        if (!out.empty() && previous == Kind::kName) out += '/';
        out += c.text;
        break;
    }
    previous = c.kind;
  }
  return out;
}

}  // namespace orvane::indexing::paths
