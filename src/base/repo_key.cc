/*
 * Derives the key of a repository from its root path, and a directory name from that key.
 * Normalizing unifies separators and drops trailing ones; sanitizing then maps the key to letters,
 * digits and `_`. `check_repo_key` joins sanitizing with the name check and turns a refusal into
 * an error value.
 */
#include "base/repo_key.h"


#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"

namespace orvane::repo_key {

namespace {

// Can empty the text: a path made only of separators, such as "/", ends as "".
void trim_trailing_separators(std::string& s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
}

}  // namespace

std::string normalize_repo_path_posix(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  trim_trailing_separators(out);
  return out;
}

std::string normalize_repo_path_windows(std::string_view path) {
  std::string replaced(path);
  std::replace(replaced.begin(), replaced.end(), '/', '\\');
  std::string out = text::to_lower_unicode(replaced);
  trim_trailing_separators(out);
  return out;
}

std::string normalize_repo_path(std::string_view path) {
#ifdef _WIN32
  return normalize_repo_path_windows(path);
#else
  return normalize_repo_path_posix(path);
#endif
}

std::string sanitize_repo_name(std::string_view key) {
  std::string mapped;
  mapped.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t start = pos;
    // `decode_utf8` moves `pos` past one character, or one byte when malformed, so the loop always
    // advances and each bad byte costs one `_`.
    const auto cp = text::decode_utf8(key, pos);
    if (cp && text::is_letter_or_digit(*cp)) {
      mapped.append(key.substr(start, pos - start));
    } else {
      mapped.push_back('_');
    }
  }
  const auto first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = mapped.find_last_not_of('_');
  std::string trimmed = mapped.substr(first, last - first + 1);
  if (trimmed.size() <= MAX_REPO_NAME_BYTES) return trimmed;
  // For 66 bytes of three-byte characters the cut starts at 2, inside the first one, and moves to
  // 3, leaving 63 bytes.
  const std::size_t cut = text::next_char_boundary(trimmed, trimmed.size() - MAX_REPO_NAME_BYTES);
  return trimmed.substr(cut);
}

bool is_valid_repo_dir_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_REPO_NAME_BYTES) return false;
  // Compares bytes with ASCII digits only; digits of other scripts do not count here.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Only name characters and `_` (a name cut to its last 64 bytes may begin with `_`), and at
  // least one name character.
  bool any_name_char = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = text::decode_utf8(name, pos);
    if (!cp) return false;
    if (*cp == U'_') continue;
    if (!text::is_letter_or_digit(*cp)) return false;
    any_name_char = true;
  }
  return any_name_char;
}

Status check_repo_key(std::string_view key) {
  const std::string name = sanitize_repo_name(key);
  if (is_valid_repo_dir_name(name)) return ok();
  // These two reasons suffice: a non-empty sanitized name ends in a letter or digit, even after
  // the cut, so only an all-digit name is still refused.
  std::string why = name.empty() ? "it has no letter or digit"
                                 : "its directory name \"" + name + "\" is made only of digits";
  return make_error("repository key \"" + std::string(key) + "\" cannot name an index directory: " +
                        why,
                    ErrorKind::kInvalidArgument);
}

}  // namespace orvane::repo_key
