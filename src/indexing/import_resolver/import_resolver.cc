/*
 * Maps an import, as written in Python, JavaScript, TypeScript, Rust or Go source, to a path in a
 * given set of files. resolve_import picks the language's resolver; these build exact paths and
 * test them with probe_candidates, or, where the root directory is unknown, scan the set for a
 * matching path ending with find_by_suffix. Path aliases and Go modules first need a config file,
 * sought from the importing file's directory upward and read through the caller's TextReader.
 * resolve_module_candidates is a separate step that follows a name down from an index file. No
 * state is kept between calls, and an empty result means no answer.
 */
#include "indexing/import_resolver/import_resolver.h"

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "indexing/import_resolver/path_ops.h"

namespace orvane::indexing {
namespace {


// Reserves the joint length first, so the two appends do not reallocate.
std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

// True when `member` ends with `needle` and the match begins at a path component.
bool ends_with_component(std::string_view member, std::string_view needle) {
  // The needle must not be empty, because front() is read below; find_by_suffix sees to that. For
  // the needle "b/c.py", "a/b/c.py" matches, as the byte before the match is a slash, while
  // "ab/c.py" does not. A needle that starts with a slash brings its own boundary.
  if (!member.ends_with(needle)) return false;
  std::size_t start = member.size() - needle.size();
  return start == 0 || needle.front() == '/' || member[start - 1] == '/';
}

// Text before the last '/' of a slash-form path, or empty when it has none.
std::string_view slash_dir(std::string_view p) {
  // A name without a slash and a file directly under "/" both give an empty result.
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

std::optional<std::string> resolve_path_aliases(std::string_view import_path, std::string_view importing_file,
                                                const PathSet& files, const TextReader& reader) {
  auto config = find_config_upward(importing_file, JS_CONFIG_FILES, files);
  if (!config) return std::nullopt;
  auto config_dir = paths::parent(*config);
  if (!config_dir) return std::nullopt;
  auto text = reader(*config);
  if (!text) return std::nullopt;

  // tsconfig.json and jsconfig.json are JSON with comments and trailing commas, as the TypeScript
  // tools write and read them. The aliases are tried in file order, hence the ordered form.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(strip_json_extensions(*text), nullptr,
                                                             /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, which has to be ruled out
  // before the lookups.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto options = doc.find("compilerOptions");
  if (options == doc.end() || !options->is_object()) return std::nullopt;
  auto aliases = options->find("paths");
  if (aliases == options->end() || !aliases->is_object()) return std::nullopt;

  for (const auto& [key, targets] : aliases->items()) {
    if (!targets.is_array() || key.empty()) continue;
    std::string_view rest;
    bool exact = !key.ends_with('*');
    if (exact) {
      // A key without a wildcard names one module exactly.
      if (import_path != key) continue;
    } else {
      // The prefix is the key without its star; the key "*" leaves an empty prefix, which any
      // import passes.
      std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
      if (!import_path.starts_with(prefix)) continue;
      rest = import_path.substr(prefix.size());
    }
    for (const auto& target : targets) {
      if (!target.is_string()) continue;
      std::string_view t = target.get_ref<const std::string&>();
      // The star is dropped from the target whether or not the key has one; the rest of the import
      // is appended only for a wildcard key.
      if (t.ends_with('*')) t.remove_suffix(1);
      std::string candidate = exact ? std::string(t) : concat(t, rest);
      std::string full = paths::join_normalize(*config_dir, candidate);
      // A target that names no known file does not end the search: the next target is tried, then
      // the next matching key.
      if (auto hit = probe_candidates(full, JS_MODULE_SUFFIXES, files)) return hit;
    }
  }
  return std::nullopt;
}

}  // namespace

// Turns "a::b::c" into "a/b/c". A single colon is copied as it stands.
std::string rust_module_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == ':' && i + 1 < path.size() && path[i + 1] == ':') {
      out += '/';
      // Steps over the second colon of the pair; the loop's own increment passes the first.
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The nearest directory wins, and within one directory the order of `names` decides. The result is
// spelled as the set holds it, so it can be handed to the reader or looked up again.
std::optional<std::string> find_config_upward(std::string_view importing_file,
                                              std::span<const std::string_view> names, const PathSet& files) {
  auto dir = paths::parent(importing_file);
  while (dir) {
    for (std::string_view name : names) {
      std::string candidate = paths::join(*dir, name);
      std::string slashed = paths::slash_form(candidate);
      if (files.contains(slashed)) return slashed;
      // The set may hold paths with the platform's own separators, so the joined form is tried
      // when the slash form is absent.
      if (files.contains(candidate)) return candidate;
    }
    dir = paths::parent(*dir);
  }
  return std::nullopt;
}

// Earlier suffixes win over later ones, and for each suffix the slash form is tried before the
// backslash form. The result is the spelling found in the set.
std::optional<std::string> probe_candidates(std::string_view base, std::span<const std::string_view> suffixes,
                                            const PathSet& files) {
  for (std::string_view suffix : suffixes) {
    std::string candidate = concat(base, suffix);
    std::string slashed = paths::slash_form(candidate);
    if (files.contains(slashed)) return slashed;
    std::string backslashed = paths::backslash_form(candidate);
    if (files.contains(backslashed)) return backslashed;
  }
  // Tried last, for an import that already carries its extension; here the path is looked up
  // exactly as given.
  if (files.contains(base)) return std::string(base);
  return std::nullopt;
}

// For imports whose root directory is not known. Each suffix costs a pass over the whole set, so a
// hit for an earlier suffix beats one for a later suffix. Among several files that fit the same
// suffix, the first in the set's iteration order is returned.
std::optional<std::string> find_by_suffix(std::string_view path, std::span<const std::string_view> suffixes,
                                          const PathSet& files) {
  std::string slashed = paths::slash_form(path);
  // Keeps the needle non-empty, as ends_with_component requires.
  if (slashed.empty()) return std::nullopt;
  auto scan = [&](std::string_view needle) -> std::optional<std::string> {
    for (const std::string& member : files) {
      if (member.size() < needle.size()) continue;
      if (ends_with_component(paths::slash_form(member), needle)) return member;
    }
    return std::nullopt;
  };
  for (std::string_view suffix : suffixes) {
    if (auto hit = scan(concat(slashed, suffix))) return hit;
  }
  // Without a suffix at last, for a path that already has its extension.
  return scan(slashed);
}

// Blanks out comments and trailing commas instead of removing them. The output has the length of
// the input and its line breaks stay in place, so the byte offsets of the remaining text do not
// move.
std::string strip_json_extensions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t last_significant = std::string::npos;  // index in `out` of the last non-blank byte
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size()) {
        char s = text[i];
        out += s;
        ++i;
        // Copies the escaped byte along with its backslash, so that an escaped quote does not end
        // the string.
        if (s == '\\' && i < text.size()) {
          out += text[i];
          ++i;
        } else if (s == '"') {
          break;
        }
      }
      // Records the string's last byte, so a comma within the string is not taken for a trailing
      // one.
      last_significant = out.size() - 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') {
        out += ' ';
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) {
        // An unterminated comment: keep it so that the parse fails.
        out.append(text.substr(i));
        break;
      }
      for (std::size_t k = i; k < close + 2; ++k) out += text[k] == '\n' ? '\n' : ' ';
      i = close + 2;
      continue;
    }
    if ((c == '}' || c == ']') && last_significant != std::string::npos && out[last_significant] == ',') {
      out[last_significant] = ' ';
    }
    out += c;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last_significant = out.size() - 1;
    ++i;
  }
  return out;
}

// Three forms are told apart: a path such as "./x", a dotted relative import such as "..pkg.mod",
// and an absolute module name. The relative forms look only at the place they name; an absolute
// name is searched by suffix over the set.
std::optional<std::string> resolve_python_import(std::string_view p, std::string_view importing_file,
                                                 const PathSet& files) {
  if (p.empty()) return std::nullopt;  // no module has an empty name
  if (p.front() == '.') {
    auto dir = paths::parent(importing_file);
    if (!dir) return std::nullopt;
    if (p.starts_with("./") || (p.size() >= 3 && p.starts_with("../"))) {
      std::string full = paths::join_normalize(*dir, p);
      // The probe appends suffixes to the module's path, so a written extension is taken off
      // first.
      if (full.ends_with(".py")) full.resize(full.size() - 3);
      return probe_candidates(full, PY_MODULE_SUFFIXES, files);
    }
    std::size_t dots = p.find_first_not_of('.');
    if (dots == std::string_view::npos) dots = p.size();
    std::string directory = *dir;
    // The first dot means the importing file's own directory, and each further dot goes up one. In
    // a/b/c.py, "..pkg.mod" has two dots, goes up once to "a" and probes "a/pkg/mod". Running out
    // of parents gives nullopt.
    for (std::size_t k = 1; k < dots; ++k) {
      auto up = paths::parent(directory);
      if (!up) return std::nullopt;
      directory = std::move(*up);
    }
    std::string rest(p.substr(dots));
    for (char& c : rest) {
      if (c == '.') c = '/';
    }
    // An import of dots alone names the directory itself.
    std::string base = paths::slash_form(rest.empty() ? directory : paths::join(directory, rest));
    return probe_candidates(base, PY_MODULE_SUFFIXES, files);
  }
  std::string module(p);
  for (char& c : module) {
    if (c == '.') c = '/';
  }
  return find_by_suffix(module, PY_MODULE_SUFFIXES, files);
}

// A relative import that misses ends here with nullopt. A leading slash is searched by suffix, not
// from the file system's root. For bare names the aliases come before the suffix search, so a
// project's own mapping beats a chance match elsewhere in the set.
std::optional<std::string> resolve_js_import(std::string_view p, std::string_view importing_file,
                                             const PathSet& files, const TextReader& reader) {
  if (!p.empty() && p.front() == '.') {
    auto dir = paths::parent(importing_file);
    if (!dir) return std::nullopt;
    return probe_candidates(paths::join_normalize(*dir, p), JS_MODULE_SUFFIXES, files);
  }
  if (!p.empty() && p.front() == '/') return find_by_suffix(p, JS_MODULE_SUFFIXES, files);
  if (auto hit = resolve_path_aliases(p, importing_file, files, reader)) return hit;
  return find_by_suffix(p, JS_MODULE_SUFFIXES, files);
}

std::optional<std::string> resolve_rust_import(std::string_view import_path, std::string_view importing_file,
                                               const PathSet& files) {
  std::string_view p = text::trim_unicode(import_path);
  // "crate::" and "super::" are 7 bytes long and "self::" is 6, so a shorter text can hold none of
  // the three prefixes, and "self::" alone is let through.
  if (p.size() < 7 && p != "self::") return std::nullopt;
  std::string_view file_name = paths::file_name(importing_file);

  if (p.starts_with("crate::")) {
    // The crate's root is not looked for: "crate::net::tcp" becomes "net/tcp" and is matched
    // against the ends of known paths. With nothing after the prefix, the search returns nullopt.
    return find_by_suffix(rust_module_path(p.substr(7)), RS_MODULE_SUFFIXES, files);
  }
  if (p.starts_with("self::")) {
    // A mod.rs or lib.rs owns the modules of its own directory; any other file foo.rs owns those
    // of foo/.
    std::optional<std::string> base;
    auto dir = paths::parent(importing_file);
    if (!dir) return std::nullopt;
    if (file_name == "mod.rs" || file_name == "lib.rs") {
      base = std::move(dir);
    } else {
      auto stem = paths::stem(importing_file);
      if (!stem) return std::nullopt;
      base = paths::join(*dir, *stem);
    }
    // In src/foo.rs, "self::b" gives the base "src/foo" and probes "src/foo/b".
    std::string full = paths::slash_form(paths::join(*base, rust_module_path(p.substr(6))));
    return probe_candidates(full, RS_MODULE_SUFFIXES, files);
  }
  if (p.starts_with("super::")) {
    auto base = paths::parent(importing_file);
    // The parent module of src/net/tcp.rs keeps its modules in src/net, the file's own directory.
    // A mod.rs is itself the module of its directory, so its parent's modules lie one level
    // higher.
    if (base && file_name == "mod.rs") base = paths::parent(*base);
    if (!base) return std::nullopt;
    std::string_view rest = p.substr(7);
    // Each further "super::" climbs one directory: from src/net/tcp.rs, "super::super::a" starts
    // at "src/net", climbs to "src" and probes "src/a".
    while (rest.starts_with("super::")) {
      base = paths::parent(*base);
      if (!base) return std::nullopt;
      rest.remove_prefix(7);
    }
    std::string full = paths::slash_form(paths::join(*base, rust_module_path(rest)));
    return probe_candidates(full, RS_MODULE_SUFFIXES, files);
  }
  // Any other path, such as one that starts with the name of an external crate, is not looked up.
  return std::nullopt;
}

// A Go import names a package, which is a directory, so one ".go" file directly in it stands for
// the whole: the first in the set's iteration order. An import from outside the module gives
// nullopt.
std::optional<std::string> resolve_go_import(std::string_view p, std::string_view importing_file,
                                             const PathSet& files, const TextReader& reader) {
  std::string_view names[] = {GO_MODULE_FILE};
  auto gomod = find_config_upward(importing_file, names, files);
  if (!gomod) return std::nullopt;
  auto dir = paths::parent(*gomod);
  if (!dir) return std::nullopt;
  auto text = reader(*gomod);
  if (!text) return std::nullopt;

  // A view into `text`, which therefore has to stay alive until the comparison below is done.
  std::optional<std::string_view> module;
  std::string_view rest_of_file = *text;
  while (!rest_of_file.empty() && !module) {
    std::size_t nl = rest_of_file.find('\n');
    std::string_view line = rest_of_file.substr(0, nl);
    // The last line may lack a line break; the remainder is then set empty, which ends the loop.
    rest_of_file = nl == std::string_view::npos ? std::string_view() : rest_of_file.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim_unicode(line);
    if (trimmed.starts_with("module ")) module = text::trim_unicode(trimmed.substr(7));
  }
  if (!module || module->empty()) return std::nullopt;

  // The import path names this module or one of its packages: the module path must end at a
  // path element, so example.com/foobar is not a package of example.com/foo.
  if (!p.starts_with(*module)) return std::nullopt;
  std::string_view rest = p.substr(module->size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  if (!rest.empty()) rest.remove_prefix(1);

  // For the module example.com/foo, the import example.com/foo/net/http leaves "net/http" under
  // the config's directory; the module path itself leaves nothing and means that directory.
  std::string pkgdir = paths::slash_form(paths::join(*dir, rest));
  while (pkgdir.ends_with('/')) pkgdir.pop_back();
  for (const std::string& member : files) {
    std::string slashed = paths::slash_form(member);
    // Comparing the whole directory keeps out files of nested directories, which belong to other
    // packages.
    if (slashed.ends_with(".go") && slash_dir(slashed) == pkgdir) return member;
  }
  return std::nullopt;
}

// The reader is used only for the JavaScript family and Go, whose lookups depend on a config file.
std::optional<std::string> resolve_import(std::string_view import_path, std::string_view importing_file,
                                          parsing::Language language, const PathSet& files,
                                          const TextReader& reader) {
  switch (language) {
    case parsing::Language::Python:
      return resolve_python_import(import_path, importing_file, files);
    case parsing::Language::JavaScript:
    case parsing::Language::TypeScript:
    case parsing::Language::Tsx:
      return resolve_js_import(import_path, importing_file, files, reader);
    case parsing::Language::Rust:
      return resolve_rust_import(import_path, importing_file, files);
    case parsing::Language::Go:
      return resolve_go_import(import_path, importing_file, files, reader);
    default:
      return std::nullopt;
  }
}

// From src/ui/index.ts and the name "Button", tries src/ui/Button.ts and src/ui/button.ts, then
// the other extensions, then src/ui/Button/index.ts. When that index file exists it becomes the
// next starting point, so src/ui/Button/Button.tsx would be preferred to it.
std::optional<std::string> resolve_module_candidates(std::string_view path, std::string_view name,
                                                     const PathSet& files, std::uint8_t depth) {
  // Iterative over the index-file levels; each level is one step down dir/name/index.ext.
  std::string current(path);
  std::optional<std::string> deepest_hit;
  for (std::uint8_t level = depth;; ++level) {
    // The level counts up from the caller's depth, and the cap ends the descent with the last
    // index file found, if there was one.
    if (level >= MAX_MODULE_DEPTH || name.empty()) return deepest_hit;
    std::string slashed = paths::slash_form(current);
    bool is_index = false;
    for (std::string_view ending : INDEX_FILE_ENDINGS) is_index = is_index || slashed.ends_with(ending);
    if (!is_index) return deepest_hit;
    auto dir = paths::parent(current);
    if (!dir) return deepest_hit;
    std::string d = paths::slash_form(*dir);

    static constexpr std::array<std::string_view, 4> kTsOrder = {".ts", ".tsx", ".js", ".jsx"};
    static constexpr std::array<std::string_view, 4> kJsOrder = {".js", ".jsx", ".ts", ".tsx"};
    static constexpr std::array<std::string_view, 1> kPy = {".py"};
    static constexpr std::array<std::string_view, 1> kRs = {".rs"};
    std::span<const std::string_view> exts;
    // The extensions of the index file's own language family come first, so they win where files
    // of both families exist.
    if (slashed.ends_with(".ts") || slashed.ends_with(".tsx")) {
      exts = kTsOrder;
    } else if (slashed.ends_with(".js") || slashed.ends_with(".jsx")) {
      exts = kJsOrder;
    } else if (slashed.ends_with(".py")) {
      exts = kPy;
    } else {
      exts = kRs;
    }

    std::string lower = text::to_lower_unicode(name);
    for (std::string_view ext : exts) {
      std::string c = d + "/" + std::string(name) + std::string(ext);
      if (files.contains(c)) return c;
      // The name as written is tried before its lower-case form, for each extension in turn.
      std::string lc = d + "/" + lower + std::string(ext);
      if (files.contains(lc)) return lc;
    }
    std::optional<std::string> next;
    for (std::string_view ext : exts) {
      std::string c = d + "/" + std::string(name) + "/index" + std::string(ext);
      if (files.contains(c)) {
        next = std::move(c);
        break;
      }
    }
    if (!next) return deepest_hit;
    // A deeper answer wins; when the next level finds nothing, this index file is the answer.
    deepest_hit = *next;
    current = std::move(*next);
  }
}

}  // namespace orvane::indexing
