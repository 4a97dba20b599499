/*
 * Compiles gitignore-style lines into rules and decides whether a relative path is ignored,
 * re-included or not mentioned. Text is split into lines, each line becomes a rule made of tokens,
 * and simple shapes also get a fast form that needs no token matching. Lookup goes from the newest
 * rule to the oldest and stops at the first match, so the order in which files are added sets
 * their priority. Two free functions locate git's global and per-repository exclude files; loading
 * them is left to the caller.
 */
#include "indexing/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.h"

namespace orvane::indexing {

namespace {

using Token = IgnoreRules::Token;

// git strips trailing spaces unless the last of them is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  // Start of the current run of unescaped spaces, reset by any other character. For "a b" plus two
  // spaces it ends at 3, which keeps "a b"; an escaped space is skipped with its backslash and so
  // survives.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      ++i;
      // A lone backslash at the end leaves the line untouched; `add_line` then rejects it.
      if (i >= s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

// An unknown name matches no byte, so it adds nothing to the set being built. The argument is
// unsigned because the `std::is...` functions are undefined for negative values other than EOF.
bool posix_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Quotes are dropped and may open or close anywhere in the value; a comment character ends it just
// outside quotes. `"a;b" ; note` gives `a;b`.
std::string unquote_config_value(std::string_view v) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < v.size()) {
      const char n = v[++i];
      // Besides \n and \t, an escaped character stands for itself, which is how a quote or
      // backslash gets into the value.
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// core.excludesFile of one git configuration file, if it sets it.
std::optional<std::string> excludes_file_setting(const std::filesystem::path& config) {
  std::ifstream in(config, std::ios::binary);
  if (!in) return std::nullopt;
  // A later setting in the same file overwrites an earlier one, so the last one is returned.
  std::optional<std::string> found;
  std::string line;
  bool in_core = false;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      const auto close = l.find(']');
      std::string_view section = l.substr(1, close == std::string_view::npos ? l.size() - 1 : close - 1);
      const auto space = section.find_first_of(" \t.");
      // A blank or dot in the header means a subsection, so `[core "x"]` and `[core.x]` are not
      // taken for core.
      in_core = iequals(section.substr(0, space), "core") && space == std::string_view::npos;
      if (close == std::string_view::npos) continue;
      // A setting may follow the header on the same line, as in `[core] excludesFile = x`, so the
      // rest of the line is still parsed.
      l.remove_prefix(close + 1);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.empty()) continue;
    }
    if (!in_core) continue;
    const auto eq = l.find('=');
    std::string_view key = l.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (!iequals(key, "excludesfile") || eq == std::string_view::npos) continue;
    std::string_view value = l.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    found = unquote_config_value(value);
  }
  return found;
}

// A variable that is set but empty counts as unset, so callers fall back as if it were absent.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The whole file, read only when it is a regular file: opened non-blocking, so an ignore file
// swapped for a FIFO cannot hold the walk.
std::string read_all(const std::filesystem::path& p, bool& ok) {
  ok = false;
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) return {};
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards what was read so far and leaves `ok` false, so half a file never
    // becomes rules.
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ok = true;
  return text;
}

}  // namespace

void IgnoreRules::add_text(std::string_view text) {
  // Without this a UTF-8 byte order mark would become part of the first pattern.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_line(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// On failure no rule is added. An empty regular file counts as success.
bool IgnoreRules::add_file(const std::filesystem::path& path) {
  bool ok = false;
  const std::string text = read_all(path, ok);
  if (!ok) return false;
  add_text(text);
  return true;
}

// Turns one line into at most one rule. The steps depend on their order: '!' is removed before the
// slashes are looked at, and the trailing slash before anchoring is decided. An escaped `\#` or
// `\!` passes the early tests and becomes a literal.
void IgnoreRules::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  line = trim_trailing_spaces(line);
  Rule rule;
  if (!line.empty() && line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    rule.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  if (line.empty()) return;
  // Tested after trailing slashes are gone but before a leading one is removed: `build/` stays
  // unanchored and is compared with base names, while `/build` and `a/b` are compared with the
  // whole relative path.
  rule.anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return;

  // Classes are kept aside until the line is accepted, so the early return for a trailing
  // backslash leaves the members unchanged.
  std::vector<Class> new_classes;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return;  // a trailing backslash is no pattern
      rule.tokens.push_back({Token::kLiteral, line[++i]});
    } else if (c == '?') {
      rule.tokens.push_back({Token::kAnyChar});
    } else if (c == '*') {
      std::size_t j = i;
      while (j < line.size() && line[j] == '*') ++j;
      const bool at_start = i == 0 || line[i - 1] == '/';
      const bool at_end = j == line.size();
      const bool before_slash = !at_end && line[j] == '/';
      if (j - i >= 2 && at_start && (at_end || before_slash)) {
        if (at_end) {
          rule.tokens.push_back({Token::kAnything});
          i = j - 1;
        } else {
          rule.tokens.push_back({Token::kAnyDirs});
          i = j;  // the slash belongs to the token
        }
      } else {
        rule.tokens.push_back({Token::kStar});
        i = j - 1;
      }
    } else if (c == '[') {
      // A class; unclosed, the bracket is literal.
      Class k;
      std::size_t j = i + 1;
      if (j < line.size() && (line[j] == '!' || line[j] == '^')) {
        k.negated = true;
        ++j;
      }
      bool closed = false;
      // A ']' in first position is a member, so `[]a]` holds ']' and 'a'.
      bool first = true;
      // The 256 possible bytes are spread over 64-bit words: 'a' is 97, which is bit 33 of word 1.
      auto set = [&k](unsigned char ch) { k.bits[ch >> 6] |= std::uint64_t{1} << (ch & 63); };
      while (j < line.size()) {
        unsigned char ch = static_cast<unsigned char>(line[j]);
        if (ch == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A name without its closing ":]" falls through, and the '[' is then an ordinary member.
        if (ch == '[' && j + 1 < line.size() && line[j + 1] == ':') {
          const auto end = line.find(":]", j + 2);
          if (end != std::string_view::npos) {
            const std::string_view name = line.substr(j + 2, end - j - 2);
            for (unsigned v = 0; v < 256; ++v) {
              if (posix_class(name, static_cast<unsigned char>(v))) set(static_cast<unsigned char>(v));
            }
            j = end + 2;
            continue;
          }
        }
        if (ch == '\\' && j + 1 < line.size()) ch = static_cast<unsigned char>(line[++j]);
        // A '-' just before the closing bracket is not a range but a member, as in `[a-]`.
        if (j + 2 < line.size() && line[j + 1] == '-' && line[j + 2] != ']') {
          std::size_t e = j + 2;
          unsigned char hi = static_cast<unsigned char>(line[e]);
          if (hi == '\\' && e + 1 < line.size()) hi = static_cast<unsigned char>(line[++e]);
          // The counter is wider than a byte, so a range ending at 255 still terminates. A
          // reversed range such as `z-a` adds nothing.
          for (unsigned v = ch; v <= hi; ++v) set(static_cast<unsigned char>(v));
          j = e + 1;
          continue;
        }
        set(ch);
        ++j;
      }
      if (closed) {
        // The index already counts the classes of earlier rules, because the new ones are appended
        // behind them at the end.
        rule.tokens.push_back(
            {Token::kClass, 0, static_cast<std::uint32_t>(classes_.size() + new_classes.size())});
        new_classes.push_back(k);
        i = j;
      } else {
        // `i` stays on the bracket, so the following characters are parsed again as ordinary
        // pattern text: `[ab` becomes three literals.
        rule.tokens.push_back({Token::kLiteral, '['});
      }
    } else {
      rule.tokens.push_back({Token::kLiteral, c});
    }
  }
  // Fast forms: a plain name, "*suffix", "prefix*".
  auto literal_run = [&](std::size_t from, std::size_t to) -> std::optional<std::string> {
    // An empty range gives an empty string, not a failure. That is how a lone `*` becomes a suffix
    // rule with an empty literal, matching any text without a slash.
    std::string s;
    for (std::size_t k = from; k < to; ++k) {
      if (rule.tokens[k].kind != Token::kLiteral) return std::nullopt;
      s += rule.tokens[k].ch;
    }
    return s;
  };
  const std::size_t n = rule.tokens.size();
  if (auto all = literal_run(0, n)) {
    rule.fast = Rule::kExact;
    rule.literal = std::move(*all);
  } else if (n >= 1 && rule.tokens[0].kind == Token::kStar) {
    // `*.o` is stored as the suffix ".o". A remainder containing a slash stays with the general
    // matcher.
    if (auto rest = literal_run(1, n); rest && rest->find('/') == std::string::npos) {
      rule.fast = Rule::kSuffix;
      rule.literal = std::move(*rest);
    }
  } else if (n >= 1 && rule.tokens[n - 1].kind == Token::kStar) {
    if (auto head = literal_run(0, n - 1)) {
      rule.fast = Rule::kPrefix;
      rule.literal = std::move(*head);
    }
  }
  if (n >= 1 && rule.tokens[n - 1].kind == Token::kLiteral) {
    rule.has_last = true;
    rule.last = rule.tokens[n - 1].ch;
  }
  // Keeps the longest run of literals, which any matching text must contain. For `a*bcd?e` the
  // runs are a, bcd and e, so "bcd" is kept and texts without it are turned away by a plain
  // search.
  if (rule.fast == Rule::kGeneral) {
    std::size_t run = 0;
    for (std::size_t k = 0; k < n; ++k) {
      run = rule.tokens[k].kind == Token::kLiteral ? run + 1 : 0;
      if (run > rule.required.size()) rule.required = *literal_run(k + 1 - run, k + 1);
    }
  }
  classes_.insert(classes_.end(), new_classes.begin(), new_classes.end());
  // `last_of_` runs parallel to `rules_`, so both must grow together. The 16-bit type has room for
  // every byte value plus -1, which means no fixed last byte.
  last_of_.push_back(rule.has_last ? static_cast<std::int16_t>(static_cast<unsigned char>(rule.last)) : -1);
  rules_.push_back(std::move(rule));
}

bool IgnoreRules::matches(const Rule& r, std::string_view text) const {
  if (r.has_last && (text.empty() || text.back() != r.last)) return false;
  switch (r.fast) {
    case Rule::kExact:
      return text == r.literal;
    case Rule::kSuffix:
      // The star must not cross a slash, so the part before the suffix may not contain one.
      return text.size() >= r.literal.size() && text.ends_with(r.literal) &&
             text.substr(0, text.size() - r.literal.size()).find('/') == std::string_view::npos;
    case Rule::kPrefix:
      return text.starts_with(r.literal) && text.substr(r.literal.size()).find('/') == std::string_view::npos;
    case Rule::kGeneral:
      if (!r.required.empty() && text.find(r.required) == std::string_view::npos) return false;
      break;
  }
  // One row per token over the text's positions: linear memory, no backtracking.
  const std::size_t n = text.size();
  // Each thread keeps its own buffers, so concurrent calls do not disturb each other and the
  // memory is reused from one call to the next.
  thread_local std::vector<char> cur_buf, next_buf;
  cur_buf.assign(n + 1, 0);
  next_buf.assign(n + 1, 0);
  char* cur = cur_buf.data();
  char* nxt = next_buf.data();
  // `cur[j]` says whether the tokens handled so far can match exactly the first j bytes. Before
  // the first token just the empty prefix qualifies.
  cur[0] = 1;
  for (const Token& t : r.tokens) {
    bool any_set = false;
    switch (t.kind) {
      case Token::kLiteral:
        // Each token must write its whole row, because after the swap the buffer still holds
        // values from two tokens ago.
        nxt[0] = 0;
        for (std::size_t j = 1; j <= n; ++j) nxt[j] = cur[j - 1] && text[j - 1] == t.ch;
        break;
      case Token::kAnyChar:
        nxt[0] = 0;
        for (std::size_t j = 1; j <= n; ++j) nxt[j] = cur[j - 1] && text[j - 1] != '/';
        break;
      case Token::kClass: {
        const Class& k = classes_[t.klass];
        nxt[0] = 0;
        for (std::size_t j = 1; j <= n; ++j) {
          const auto c = static_cast<unsigned char>(text[j - 1]);
          // A slash is refused even by a negated class, so `[!a]` cannot cross into another
          // directory.
          nxt[j] = cur[j - 1] && c != '/' && (k.has(c) != k.negated);
        }
        break;
      }
      case Token::kStar:
        nxt[0] = cur[0];
        // Either the star matches nothing more, or it extends a match ending one byte earlier,
        // provided that byte is not a slash.
        for (std::size_t j = 1; j <= n; ++j) nxt[j] = cur[j] || (nxt[j - 1] && text[j - 1] != '/');
        break;
      case Token::kAnyDirs: {
        bool any = false;
        nxt[0] = cur[0];
        for (std::size_t j = 1; j <= n; ++j) {
          any = any || cur[j - 1];
          nxt[j] = cur[j] || (any && text[j - 1] == '/');
        }
        break;
      }
      case Token::kAnything: {
        bool any = false;
        for (std::size_t j = 0; j <= n; ++j) {
          any = any || cur[j];
          // From the first reachable position on everything is reachable, slashes included.
          nxt[j] = any;
        }
        break;
      }
    }
    for (std::size_t j = 0; j <= n && !any_set; ++j) any_set = nxt[j];
    std::swap(cur, nxt);
    // Once no position is reachable, later tokens cannot make one so.
    if (!any_set) return false;
  }
  // The pattern has to cover the whole text, not just a prefix of it.
  return cur[n];
}

// Tests the given path alone, not its parents: `build/` matches the directory build but not
// build/x, so a caller must apply a directory's result to what lies beneath it.
IgnoreMatch IgnoreRules::match(std::string_view rel, bool is_dir) const {
  const auto slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // The path and its base name end with the same byte: a rule that must end with another is passed
  // over here (`matches` tests it again).
  const int tail = rel.empty() ? -2 : static_cast<unsigned char>(rel.back());
  // Newest first: with `*.log` followed by `!keep.log`, the path keep.log meets the negated rule
  // first and is whitelisted.
  for (std::size_t i = rules_.size(); i-- > 0;) {
    if (last_of_[i] >= 0 && last_of_[i] != tail) continue;
    const Rule& r = rules_[i];
    if (r.dir_only && !is_dir) continue;
    if (matches(r, r.anchored ? rel : base))
      return r.negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
  }
  return IgnoreMatch::kNone;
}

// Reads the configuration under the XDG directory first and then .gitconfig in the home directory,
// whose setting wins. The returned path is not checked for existence.
std::optional<std::filesystem::path> global_excludes_file() {
  const auto home = env("HOME");
  std::optional<std::filesystem::path> xdg;
  if (auto x = env("XDG_CONFIG_HOME")) {
    xdg = std::filesystem::path(*x);
  } else if (home) {
    xdg = std::filesystem::path(*home) / ".config";
  }
  std::optional<std::string> setting;
  if (xdg) setting = excludes_file_setting(*xdg / "git" / "config");
  if (home) {
    if (auto s = excludes_file_setting(std::filesystem::path(*home) / ".gitconfig")) setting = std::move(s);
  }
  // An empty setting is treated like a missing one and leads to the default location below.
  if (setting && !setting->empty()) {
    if (setting->starts_with("~/")) {
      // Without HOME the tilde cannot be expanded, and the result is no file rather than the
      // default one.
      if (!home) return std::nullopt;
      return std::filesystem::path(*home) / setting->substr(2);
    }
    return std::filesystem::path(*setting);
  }
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

std::optional<std::filesystem::path> git_exclude_file(const std::filesystem::path& dot_git) {
  std::error_code ec;
  // In an ordinary repository .git is a directory. Otherwise it is read as a small text file that
  // points to the real one.
  if (std::filesystem::is_directory(dot_git, ec)) return dot_git / "info" / "exclude";
  bool ok = false;
  std::string text = read_all(dot_git, ok);
  if (!ok || !text.starts_with("gitdir:")) return std::nullopt;
  std::string_view dir = std::string_view(text).substr(7);
  while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.remove_prefix(1);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' '))
    dir.remove_suffix(1);
  std::filesystem::path git_dir(dir);
  // A relative target counts from the directory that holds the .git file, not from the process's
  // working directory.
  if (git_dir.is_relative()) git_dir = dot_git.parent_path() / git_dir;
  // A linked worktree shares the exclude file of the repository's common directory.
  std::string common = read_all(git_dir / "commondir", ok);
  if (ok) {
    while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
    std::filesystem::path c(common);
    // A relative entry counts from the worktree's own git directory: `../..` seen from
    // .git/worktrees/w leads back to .git.
    if (c.is_relative()) c = git_dir / c;
    return c / "info" / "exclude";
  }
  // Without a readable commondir file the directory named by gitdir holds its own exclude file.
  return git_dir / "info" / "exclude";
}

}  // namespace orvane::indexing
