// Gitignore rules: the patterns of ".gitignore", ".ignore", "info/exclude" and the global excludes
// file, matched with gitignore semantics (negation, directory-only rules, anchoring, `**`,
// character classes, escapes, trailing spaces, last match wins). Matching is case-sensitive and
// byte-based, without recursion; an unclosed character class is taken literally.
//
// Thread safety: IgnoreRules is immutable once built and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::indexing {

enum class IgnoreMatch { kNone, kIgnore, kWhitelist };

class IgnoreRules {
 public:
  // Adds the rules of one ignore file's text, in order; comments, blank lines and lines that are
  // no pattern add nothing.
  void add_text(std::string_view text);
  // Adds the rules of the file at `path`; false (adding nothing) when it cannot be read.
  bool add_file(const std::filesystem::path& path);
  // Adds one line (without its line break).
  void add_line(std::string_view line);

  bool empty() const { return rules_.empty(); }

  // The last rule matching `rel` (the path relative to the rules' directory, "/"-separated, not
  // empty), or kNone.
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

  struct Token {
    enum Kind : std::uint8_t { kLiteral, kAnyChar, kClass, kStar, kAnyDirs, kAnything } kind;
    char ch = 0;              // kLiteral
    std::uint32_t klass = 0;  // kClass: index into classes_
  };
  struct Rule {
    std::vector<Token> tokens;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, else against the base name
    enum Fast : std::uint8_t { kGeneral, kExact, kSuffix, kPrefix } fast = kGeneral;
    std::string literal;  // kExact: the name; kSuffix: what follows "*"; kPrefix: what precedes "*"
    // Cheap tests a matching text passes, tried before the rule's own: the byte it must end with
    // (when the pattern ends with a literal character), and a run of literal characters it must
    // hold (kGeneral: the longest in the pattern).
    bool has_last = false;
    char last = 0;
    std::string required;
  };

 private:
  bool matches(const Rule& r, std::string_view text) const;
  struct Class {
    bool negated = false;
    std::uint64_t bits[4] = {0, 0, 0, 0};
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
  };
  std::vector<Rule> rules_;
  // Rule i's `last` when it has one, else -1: a scan of these skips most rules without reading them.
  std::vector<std::int16_t> last_of_;
  std::vector<Class> classes_;
};

// The global excludes file git uses: core.excludesFile of the user's git configuration
// ($XDG_CONFIG_HOME/git/config, or ~/.config/git/config, then ~/.gitconfig; the last setting wins,
// "~/" expanded), else $XDG_CONFIG_HOME/git/ignore, or ~/.config/git/ignore. None without a home.
std::optional<std::filesystem::path> global_excludes_file();

// The "info/exclude" file of the git directory named by `dot_git` (a ".git" directory, or a
// ".git" file holding "gitdir: …", whose common directory holds the exclude file of a worktree).
std::optional<std::filesystem::path> git_exclude_file(const std::filesystem::path& dot_git);

}  // namespace orvane::indexing
