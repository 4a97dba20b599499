// Import resolution: turns the module specifier that a call carries (./util, ..models,
// crate::store::ops, a Go package path, a tsconfig path alias) into the repository file that
// defines the module, by the module rules of the calling file's language, over the set of the
// repository's file paths.
//
// It is path logic over the set, except that it reads the nearest tsconfig.json / jsconfig.json
// (path aliases) and the nearest go.mod (module path) through the given reader; a configuration
// file that cannot be read or parsed counts as absent. Only Python, JavaScript, TypeScript, TSX,
// Rust and Go are resolved; every other language gets no answer. Paths in the set may use '/' or
// '\' as separators; which forms each step tries is said beside it.
//
// Thread safety: pure functions over borrowed arguments; safe to call from many threads at once
// when the reader is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "indexing/import_resolver/repo_files.h"
#include "parsing/parsing.h"

namespace orvane::indexing {

inline constexpr std::array<std::string_view, 2> PY_MODULE_SUFFIXES = {".py", "/__init__.py"};
inline constexpr std::array<std::string_view, 8> JS_MODULE_SUFFIXES = {
    ".ts", ".tsx", ".js", ".jsx", "/index.ts", "/index.tsx", "/index.js", "/index.jsx"};
inline constexpr std::array<std::string_view, 2> RS_MODULE_SUFFIXES = {".rs", "/mod.rs"};
inline constexpr std::array<std::string_view, 2> JS_CONFIG_FILES = {"tsconfig.json", "jsconfig.json"};
inline constexpr std::string_view GO_MODULE_FILE = "go.mod";

inline constexpr std::array<std::string_view, 6> INDEX_FILE_ENDINGS = {
    "/index.ts", "/index.js", "/index.tsx", "/index.jsx", "/__init__.py", "/mod.rs"};
inline constexpr std::uint8_t MAX_MODULE_DEPTH = 9;

// The file that `import_path`, written in `importing_file` of `language`, names; nothing when it
// cannot be resolved. Configuration files are read through `reader` under the text by which they
// were found in `files`.
std::optional<std::string> resolve_import(std::string_view import_path, std::string_view importing_file,
                                          parsing::Language language, const PathSet& files,
                                          const TextReader& reader);

// Beside an index or package file (`.../index.ts`, `.../__init__.py`, `.../mod.rs`, ...), the file
// that defines `name`: dir/name.ext or dir/lower(name).ext, then dir/name/index.ext searched again
// one level down, at most MAX_MODULE_DEPTH levels. Candidates are built and returned in slash form.
std::optional<std::string> resolve_module_candidates(std::string_view path, std::string_view name,
                                                     const PathSet& files, std::uint8_t depth = 0);

// The per-language rules behind `resolve_import`.
std::optional<std::string> resolve_python_import(std::string_view import_path,
                                                 std::string_view importing_file, const PathSet& files);
std::optional<std::string> resolve_js_import(std::string_view import_path, std::string_view importing_file,
                                             const PathSet& files, const TextReader& reader);
std::optional<std::string> resolve_rust_import(std::string_view import_path, std::string_view importing_file,
                                               const PathSet& files);
std::optional<std::string> resolve_go_import(std::string_view import_path, std::string_view importing_file,
                                             const PathSet& files, const TextReader& reader);

// Building blocks, public for their tests.

// The nearest configuration file at or above the importing file's directory: in each directory,
// from the nearest up, each name in order, the slash form first, then the form with '\'.
std::optional<std::string> find_config_upward(std::string_view importing_file,
                                              std::span<const std::string_view> names, const PathSet& files);

// `base` followed by the first suffix that makes a member (slash form first, then backslash form),
// else `base` itself when it is a member.
std::optional<std::string> probe_candidates(std::string_view base, std::span<const std::string_view> suffixes,
                                            const PathSet& files);

// The first member (in set order) whose slash form ends with `path` plus a suffix, trying each
// suffix over the whole set before the next, then `path` alone. The match must begin at a path
// component: `bar` finds lib/bar.py but not lib/foobar.py. An empty `path` finds nothing.
std::optional<std::string> find_by_suffix(std::string_view path, std::span<const std::string_view> suffixes,
                                          const PathSet& files);

// Every "::" replaced by "/".
std::string rust_module_path(std::string_view path);

// JSON with comments (// and /* */) and trailing commas turned into plain JSON: comments become
// blanks and a comma before a closing bracket is dropped; strings are left alone. Text that is
// not JSON stays invalid.
std::string strip_json_extensions(std::string_view text);

}  // namespace orvane::indexing
