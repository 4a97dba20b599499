/*
 * Checks import resolution against small repositories held in memory: a case gives the member
 * paths, the specifier and the calling file, and expects the member found or nothing. The
 * ResolveImport tests go through resolve_import, so they cover the choice of language rules as
 * well as the rules themselves, while the later tests call the building blocks directly.
 * Configuration text comes from a reader backed by a map and is given apart from the path set, so
 * a test can list a configuration file that cannot be read. Many rows hold decoy members that a
 * looser rule would pick, so the order and spelling of the members matter.
 */
#include "indexing/import_resolver/import_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::indexing {
namespace {

using parsing::Language;

// Configuration files by path; everything else reads as absent.
TextReader fake_reader(std::map<std::string, std::string> files) {
  // The closure owns the map, so the reader stays usable after this function returns. Lookup is by
  // exact text: a file stored under a backslash path is not found by its slash form.
  return [files = std::move(files)](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// Inserts in the order given. The suffix search answers with the first member in set order, and
// the Python row listing b/util.py before a/util.py expects b/util.py, so sorting here would
// change results.
PathSet make_set(const std::vector<std::string>& paths) {
  PathSet set;
  for (const auto& p : paths) set.insert(p);
  return set;
}

// The tables fill these fields by position. The first three are all strings, so swapping the
// specifier and the calling file would still compile and quietly test something else.
struct Case {
  std::string name;
  std::string import_path;
  std::string importing_file;
  std::vector<std::string> files;
  // Empty means that the import must stay unresolved, which is a result under test like the
  // others.
  std::optional<std::string> expected;
};

// Runs each row against its own fresh set, with one reader shared by the table. With the default
// empty configs, a tsconfig.json or go.mod reads as absent. A failed row does not stop the rest,
// and its name is printed.
void run_cases(Language language, const std::vector<Case>& cases,
               const std::map<std::string, std::string>& configs = {}) {
  TextReader reader = fake_reader(configs);
  for (const Case& c : cases) {
    PathSet files = make_set(c.files);
    EXPECT_EQ(resolve_import(c.import_path, c.importing_file, language, files, reader), c.expected)
        << c.name << ": " << c.import_path << " from " << c.importing_file;
  }
}

// The first dot stands for the calling file's directory and each further dot goes up one. From
// a/b/c/views.py, "..models.user" starts at a/b and becomes a/b/models/user, then gets .py. From
// a/f.py, "..x" reaches the empty top directory and finds x.py, while "...x" would need a parent
// of that and finds nothing. A lone "." probes the directory path itself, so pkg.py is tried
// before pkg/__init__.py.
TEST(ResolveImport, Python) {
  // The literal for the non-ASCII module is split because a hex escape swallows every hex digit
  // after it, and the d that follows would otherwise join the escape.
  run_cases(
      Language::Python,
      {
          {"dotted, two levels",
           "..models.user",
           "a/b/c/views.py",
           {"a/b/models/user.py"},
           "a/b/models/user.py"},
          {"package init", ".utils", "pkg/mod.py", {"pkg/utils/__init__.py"}, "pkg/utils/__init__.py"},
          {"module file before package",
           ".utils",
           "pkg/mod.py",
           {"pkg/utils/__init__.py", "pkg/utils.py"},
           "pkg/utils.py"},
          {"lone dot, module beside", ".", "pkg/mod.py", {"pkg/__init__.py", "pkg.py"}, "pkg.py"},
          {"lone dot, package init", ".", "pkg/mod.py", {"pkg/__init__.py"}, "pkg/__init__.py"},
          {"above the top of a relative tree", "...x", "a/f.py", {"x.py"}, std::nullopt},
          {"up to the top of a relative tree", "..x", "a/f.py", {"x.py"}, "x.py"},
          {"path form keeps .py once", "./tools.py", "app/main.py", {"app/tools.py"}, "app/tools.py"},
          {"path form upwards", "../lib/x", "a/b/m.py", {"a/lib/x.py"}, "a/lib/x.py"},
          {"absolute by suffix", "os.path", "main.py", {"lib/os/path.py"}, "lib/os/path.py"},
          {"absolute, package init",
           "app.core",
           "main.py",
           {"src/app/core/__init__.py"},
           "src/app/core/__init__.py"},
          {"suffix .py over the whole set before __init__",
           "pkg",
           "main.py",
           {"pkg/__init__.py", "a/pkg.py"},
           "a/pkg.py"},
          {"first in set order among equals", "util", "main.py", {"b/util.py", "a/util.py"}, "b/util.py"},
          {"suffix starts at a component", "bar", "main.py", {"src/foobar.py"}, std::nullopt},
          {"component match wins over text match",
           "bar",
           "main.py",
           {"src/foobar.py", "lib/bar.py"},
           "lib/bar.py"},
          {"backslash members", ".utils", "pkg\\mod.py", {"pkg\\utils.py"}, "pkg\\utils.py"},
          {"backslash members by suffix", "os.path", "main.py", {"lib\\os\\path.py"}, "lib\\os\\path.py"},
          {"non-ASCII module",
           ".m\xC3\xB3"
           "dulo",
           "pkg/m.py",
           {"pkg/m\xC3\xB3"
            "dulo.py"},
           "pkg/m\xC3\xB3"
           "dulo.py"},
          {"empty import", "", "main.py", {"a.py", "b/__init__.py"}, std::nullopt},
          {"nothing matches", ".missing", "pkg/mod.py", {"pkg/other.py"}, std::nullopt},
      });
}

// Relative specifiers are joined to the calling file's directory and probed there, while bare and
// root-relative ones are searched for by suffix over the whole set. Suffix order beats set order:
// Button.ts wins although Button.tsx is listed first. "./data.json" is found as the exact path,
// after no suffix has matched.
TEST(ResolveImport, JavaScriptRelativeAndSuffix) {
  // The same table must hold for all three languages: the order of extensions does not depend on
  // which of them the calling file is written in.
  for (Language language : {Language::JavaScript, Language::TypeScript, Language::Tsx}) {
    run_cases(
        language,
        {
            {".ts before .tsx",
             "./Button",
             "src/App.tsx",
             {"src/Button.tsx", "src/Button.ts"},
             "src/Button.ts"},
            {"index file", "./Button", "src/App.tsx", {"src/Button/index.ts"}, "src/Button/index.ts"},
            {"normalised parent", "../lib", "src/ui/x.ts", {"src/lib.ts"}, "src/lib.ts"},
            {"exact file with extension", "./data.json", "src/a.js", {"src/data.json"}, "src/data.json"},
            {"root-relative by suffix", "/src/util", "a.js", {"app/src/util.js"}, "app/src/util.js"},
            {"bare by suffix",
             "components/Button",
             "src/App.jsx",
             {"src/components/Button.jsx"},
             "src/components/Button.jsx"},
            {"bare suffix starts at a component", "bar", "a.ts", {"src/foobar.ts"}, std::nullopt},
            {"relative, backslash members", "./util", "src\\a.ts", {"src\\util.ts"}, "src\\util.ts"},
            {"unresolved", "./nope", "src/a.ts", {"src/a.ts"}, std::nullopt},
        });
  }
}

TEST(ResolveImport, JavaScriptPathAliases) {
  // Shared by most rows. It has to contain tsconfig.json, because configuration files are looked
  // up in the set before they are read.
  const std::vector<std::string> card = {"tsconfig.json", "src/pages/Home.tsx", "src/ui/Card.tsx"};
  struct AliasCase {
    std::string name;
    // Raw configuration text, kept as a string so that rows can hold comments, trailing commas and
    // broken JSON.
    std::string tsconfig;
    std::string import_path;
    std::vector<std::string> files;
    std::optional<std::string> expected;
  } cases[] = {
      {"wildcard alias", R"({"compilerOptions": {"paths": {"ui/*": ["src/ui/*"]}}})", "ui/Card", card,
       "src/ui/Card.tsx"},
      {"target written with ./", R"({"compilerOptions": {"paths": {"ui/*": ["./src/ui/*"]}}})", "ui/Card",
       card, "src/ui/Card.tsx"},
      {"index file behind an alias",
       R"({"compilerOptions": {"paths": {"@/*": ["./src/*"]}}})",
       "@/ui/Card",
       {"tsconfig.json", "src/ui/Card/index.ts"},
       "src/ui/Card/index.ts"},
      {"comments and trailing commas", R"({
          // generated by the compiler's init
          "compilerOptions": {
            /* aliases */
            "paths": {"@/*": ["./src/*",],},
          },
        })",
       "@/ui/Card", card, "src/ui/Card.tsx"},
      {"exact key, then a wildcard key",
       R"({"compilerOptions": {"paths": {"app": ["src/app/main"], "ui/*": ["src/ui/*"]}}})", "ui/Card", card,
       "src/ui/Card.tsx"},
      {"exact key matches only itself",
       R"({"compilerOptions": {"paths": {"app": ["src/app/main"]}}})",
       "app",
       {"tsconfig.json", "src/app/main.ts"},
       "src/app/main.ts"},
      {"keys are tried in file order",
       R"({"compilerOptions": {"paths": {"u*": ["lib/*"], "ui/*": ["src/ui/*"]}}})",
       "ui/Card",
       {"tsconfig.json", "lib/i/Card.ts", "src/ui/Card.tsx"},
       "lib/i/Card.ts"},
      {"targets in order, non-strings skipped",
       R"({"compilerOptions": {"paths": {"ui/*": [5, "gone/*", "src/ui/*"]}}})", "ui/Card", card,
       "src/ui/Card.tsx"},
      {"non-array value skipped", R"({"compilerOptions": {"paths": {"ui/*": "src/ui/*", "u*": ["src/u*"]}}})",
       "ui/Card", card, "src/ui/Card.tsx"},
      {"paths not an object falls back to the suffix search", R"({"compilerOptions": {"paths": ["ui/*"]}})",
       "ui/Card", card, "src/ui/Card.tsx"},
      {"malformed config falls back", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]})", "@/ui/Card",
       card, std::nullopt},
      {"unterminated comment falls back", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]}}} /* open)",
       "@/ui/Card", card, std::nullopt},
      {"no alias matches, suffix search", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]}}})", "ui/Card",
       card, "src/ui/Card.tsx"},
      {"comment markers inside strings are text",
       R"({"home": "http://example/*x", "compilerOptions": {"paths": {"@//*": ["src//*"]}}})", "@//ui/Card",
       card, "src/ui/Card.tsx"},
  };
  for (const AliasCase& c : cases) {
    PathSet files = make_set(c.files);
    // The text is served under the root path only. The calling file sits in src/pages, so each row
    // also depends on the upward walk reaching the top directory.
    TextReader reader = fake_reader({{"tsconfig.json", c.tsconfig}});
    EXPECT_EQ(resolve_import(c.import_path, "src/pages/Home.tsx", Language::Tsx, files, reader), c.expected)
        << c.name;
  }
}

TEST(ResolveImport, JavaScriptConfigLookup) {
  const std::string to_a = R"({"compilerOptions": {"paths": {"x/*": ["a/*"]}}})";
  const std::string to_b = R"({"compilerOptions": {"paths": {"x/*": ["b/*"]}}})";
  // Targets exist both under src and at the top, so resolving against the wrong directory would
  // give a different member instead of nothing.
  const std::vector<std::string> targets = {"src/a/M.ts", "src/b/M.ts", "a/M.ts", "b/M.ts"};
  // Puts the wanted configuration files in front of the shared targets. The argument is taken by
  // value because it is extended here.
  auto with = [&](std::vector<std::string> configs) {
    configs.insert(configs.end(), targets.begin(), targets.end());
    return make_set(configs);
  };
  // The reader can serve all four files in every check. Which ones count is decided by the set
  // built with the helper above, since a file outside the set is not found.
  TextReader reader = fake_reader({{"src/tsconfig.json", to_a},
                                   {"src/jsconfig.json", to_b},
                                   {"tsconfig.json", to_a},
                                   {"src/app/jsconfig.json", to_b}});
  // Same directory: tsconfig.json first.
  EXPECT_EQ(resolve_import("x/M", "src/app/page.ts", Language::TypeScript,
                           with({"src/tsconfig.json", "src/jsconfig.json"}), reader),
            "src/a/M.ts");
  // The nearer file wins, whatever its name.
  EXPECT_EQ(resolve_import("x/M", "src/app/page.ts", Language::TypeScript,
                           with({"tsconfig.json", "src/app/jsconfig.json"}), reader),
            std::nullopt);  // src/app/b/M.ts is not in the set, and the suffix search finds no x/M
  EXPECT_EQ(resolve_import("x/M", "src/app/page.ts", Language::TypeScript,
                           with({"tsconfig.json", "src/app/jsconfig.json", "src/app/b/M.ts"}), reader),
            "src/app/b/M.ts");
  // A configuration file that cannot be read counts as absent.
  EXPECT_EQ(
      resolve_import("x/M", "src/app/page.ts", Language::TypeScript, with({"src/app/tsconfig.json"}), reader),
      std::nullopt);
  // Found in the set in backslash form, read under that text.
  TextReader windows = fake_reader({{"src\\tsconfig.json", to_a}});
  // The answer is the member in its own spelling, backslashes included.
  EXPECT_EQ(resolve_import("x/M", "src\\app\\page.ts", Language::TypeScript,
                           make_set({"src\\tsconfig.json", "src\\a\\M.ts"}), windows),
            "src\\a\\M.ts");
}

TEST(ResolveImport, Rust) {
  // The Unicode row surrounds the path with an em space and a no-break space, so trimming only
  // ASCII blanks would leave the crate prefix unrecognised.
  run_cases(Language::Rust,
            {
                {"crate file", "crate::store::ops", "src/main.rs", {"src/store/ops.rs"}, "src/store/ops.rs"},
                {"crate mod.rs",
                 "crate::store::ops",
                 "src/main.rs",
                 {"src/store/ops/mod.rs"},
                 "src/store/ops/mod.rs"},
                {"crate .rs before mod.rs",
                 "crate::store::ops",
                 "src/main.rs",
                 {"src/store/ops/mod.rs", "src/store/ops.rs"},
                 "src/store/ops.rs"},
                {"crate bare path", "crate::store::ops", "src/main.rs", {"src/store/ops"}, "src/store/ops"},
                {"crate suffix starts at a component",
                 "crate::ops",
                 "src/main.rs",
                 {"src/devops.rs"},
                 std::nullopt},
                {"self from mod.rs",
                 "self::parser",
                 "src/lang/mod.rs",
                 {"src/lang/parser.rs"},
                 "src/lang/parser.rs"},
                {"self from a module file",
                 "self::parser",
                 "src/lang.rs",
                 {"src/lang/parser.rs"},
                 "src/lang/parser.rs"},
                {"self from lib.rs", "self::util", "src/lib.rs", {"src/util.rs"}, "src/util.rs"},
                {"self from a file named like mod.rs",
                 "self::x",
                 "src/mymod.rs",
                 {"src/x.rs", "src/mymod/x.rs"},
                 "src/mymod/x.rs"},
                {"super from a module file", "super::util", "src/a/b.rs", {"src/a/util.rs"}, "src/a/util.rs"},
                {"super from mod.rs",
                 "super::util",
                 "src/a/mod.rs",
                 {"src/util.rs", "src/a/util.rs"},
                 "src/util.rs"},
                {"super from a file named like mod.rs",
                 "super::y",
                 "src/a/xmod.rs",
                 {"src/y.rs", "src/a/y.rs"},
                 "src/a/y.rs"},
                {"super twice", "super::super::x", "src/a/b/c.rs", {"src/a/x.rs"}, "src/a/x.rs"},
                {"super past the top", "super::super::x", "c.rs", {"x.rs"}, std::nullopt},
                {"nested path",
                 "super::net::http",
                 "src/a/b.rs",
                 {"src/a/net/http/mod.rs"},
                 "src/a/net/http/mod.rs"},
                {"trimmed", "  crate::x \t", "src/main.rs", {"src/x.rs"}, "src/x.rs"},
                {"trimmed, Unicode blanks",
                 "\xE2\x80\x83"
                 "crate::x\xC2\xA0",
                 "src/main.rs",
                 {"src/x.rs"},
                 "src/x.rs"},
                {"external crate", "std::fmt", "src/main.rs", {"src/fmt.rs"}, std::nullopt},
                {"too short", "crate", "src/main.rs", {"crate.rs"}, std::nullopt},
                {"backslash members",
                 "self::parser",
                 "src\\lang\\mod.rs",
                 {"src\\lang\\parser.rs"},
                 "src\\lang\\parser.rs"},
            });
}

// The module path is taken off the front of the import and the rest is a directory below the one
// holding go.mod; the answer is a .go file directly in it. For example.com/app/internal/db the
// rest is internal/db, which gives internal/db/db.go. The prefix must end at a path element:
// cutting example.com/app from example.com/application/x as plain text would leave ication/x, and
// that row has a member waiting there.
TEST(ResolveImport, Go) {
  // The first text has a comment, blank lines, extra spaces and CRLF endings around the module
  // line, so the path must come out trimmed. The last one has no module line and therefore
  // resolves nothing.
  const std::map<std::string, std::string> gomods = {
      {"go.mod", "// the app\r\n\r\n  module   example.com/app  \r\nrequire x v1\r\n"},
      {"tools/go.mod", "module example.com/tools\n"},
      {"bad/go.mod", "go 1.21\n"},
  };
  // The order is deliberate: a file in a subdirectory and one whose name merely begins like the
  // package both come before db.go, so a plain prefix match in set order would return the wrong
  // one.
  const std::vector<std::string> tree = {
      "go.mod",
      "main.go",
      "cmd/main.go",
      "internal/db/sub/x.go",
      "internal/dbx.go",
      "internal/db/db.go",
      "internal/db/db_test.txt",
  };
  run_cases(
      Language::Go,
      {
          {"package directory", "example.com/app/internal/db", "cmd/main.go", tree, "internal/db/db.go"},
          {"module root", "example.com/app", "cmd/main.go", tree, "main.go"},
          {"other module", "example.org/other", "cmd/main.go", tree, std::nullopt},
          {"module path is a whole element",
           "example.com/application/x",
           "cmd/main.go",
           {"go.mod", "ication/x/a.go", "x/a.go"},
           std::nullopt},
          {"no .go file directly there",
           "example.com/app/internal",
           "cmd/main.go",
           {"go.mod", "internal/db/db.go"},
           std::nullopt},
          {"nearest go.mod",
           "example.com/tools/gen",
           "tools/cmd/main.go",
           {"go.mod", "tools/go.mod", "tools/gen/gen.go", "gen/gen.go"},
           "tools/gen/gen.go"},
          {"no module line", "example.com/app/x", "bad/main.go", {"bad/go.mod", "bad/x/a.go"}, std::nullopt},
          {"no go.mod", "example.com/app/x", "main.go", {"x/a.go"}, std::nullopt},
          {"backslash members",
           "example.com/app/internal/db",
           "cmd\\main.go",
           {"go.mod", "internal\\db\\db.go"},
           "internal\\db\\db.go"},
      },
      gomods);
}

// The upward walk must keep the leading separator: from /repo/cmd it climbs to /repo and finds
// /repo/go.mod, and the result is again an absolute member path.
TEST(ResolveImport, Go_AbsoluteRepositoryPaths) {
  TextReader reader = fake_reader({{"/repo/go.mod", "module example.com/app\n"}});
  PathSet files = make_set({"/repo/go.mod", "/repo/api/h.go", "/repo/cmd/main.go"});
  EXPECT_EQ(resolve_import("example.com/app/api", "/repo/cmd/main.go", Language::Go, files, reader),
            "/repo/api/h.go");
}

// The set holds members that these specifiers would plausibly match, such as a/b.h for "./b" from
// a/x, so an empty answer comes from the language and not from a lack of files.
TEST(ResolveImport, OtherLanguagesGetNoAnswer) {
  PathSet files = make_set({"a/b.py", "a/b.ts", "a/b.rs", "a/b.java", "a/b.h", "a/b.cs"});
  TextReader reader = fake_reader({});
  for (Language language : parsing::kAllLanguages) {
    // A language added to kAllLanguages is expected to resolve nothing until it is listed here.
    bool resolved = language == Language::Python || language == Language::JavaScript ||
                    language == Language::TypeScript || language == Language::Tsx ||
                    language == Language::Rust || language == Language::Go;
    if (resolved) continue;
    for (std::string_view p : {"a.b", "./b", "a/b", "crate::a::b", "a/b.h"}) {
      EXPECT_EQ(resolve_import(p, "a/x", language, files, reader), std::nullopt)
          << parsing::language_display(language) << " " << p;
    }
  }
}

// For each extension the exact name is tried and then the lower-cased one, before the next
// extension: button.ts beats Button.tsx, yet Button.ts beats button.ts. Only then is a nested
// index file considered, and the search first continues beside it, so Button/Button.tsx is
// preferred to Button/index.ts. The backslash member is not found because candidates are built in
// slash form only.
TEST(ResolveModuleCandidates, SearchOrder) {
  const std::string index = "src/components/index.ts";
  struct Order {
    std::vector<std::string> files;
    std::optional<std::string> expected;
  } cases[] = {
      {{"src/components/button.ts", "src/components/Button.ts"}, "src/components/Button.ts"},
      {{"src/components/Button.tsx", "src/components/button.ts"}, "src/components/button.ts"},
      {{"src/components/Button.js", "src/components/Button.tsx"}, "src/components/Button.tsx"},
      {{"src/components/Button.jsx", "src/components/Button.js"}, "src/components/Button.js"},
      {{"src/components/Button.jsx"}, "src/components/Button.jsx"},
      {{"src/components/Button/index.ts"}, "src/components/Button/index.ts"},
      {{"src/components/Button/index.ts", "src/components/Button/Button.tsx"},
       "src/components/Button/Button.tsx"},
      {{"src/components/Button/index.js", "src/components/Button/index.ts"},
       "src/components/Button/index.ts"},
      {{"src/components\\Button.ts"}, std::nullopt},
      {{"src/Button.ts"}, std::nullopt},
  };
  for (const Order& c : cases) {
    EXPECT_EQ(resolve_module_candidates(index, "Button", make_set(c.files)), c.expected) << c.files.front();
  }
}

TEST(ResolveModuleCandidates, ExtensionOrderFollowsTheIndexFile) {
  PathSet files = make_set({"lib/Button.ts", "lib/Button.js", "pkg/model.py", "m/parse.rs"});
  EXPECT_EQ(resolve_module_candidates("lib/index.js", "Button", files), "lib/Button.js");
  EXPECT_EQ(resolve_module_candidates("lib/index.tsx", "Button", files), "lib/Button.ts");
  EXPECT_EQ(resolve_module_candidates("pkg/__init__.py", "Model", files), "pkg/model.py");
  EXPECT_EQ(resolve_module_candidates("m/mod.rs", "parse", files), "m/parse.rs");
  EXPECT_EQ(resolve_module_candidates("m\\mod.rs", "parse", files), "m/parse.rs");
  // Full Unicode lower-casing of the name.
  PathSet unicode = make_set({"ui/\xC3\xA4rger.ts"});
  // The name starts with a capital letter outside ASCII, which lower-casing byte by byte would
  // leave unchanged.
  EXPECT_EQ(resolve_module_candidates("ui/index.ts", "\xC3\x84rger", unicode), "ui/\xC3\xA4rger.ts");
}

// A call at depth MAX_MODULE_DEPTH finds nothing, even a file right beside the index, while depth
// 8 is the last that searches. A path without one of the known index endings, such as index.vue or
// main.ts, is refused at once.
TEST(ResolveModuleCandidates, Limits) {
  PathSet files = make_set({"src/Button.ts", "src/index.vue"});
  EXPECT_EQ(resolve_module_candidates("src/index.ts", "Button", files, MAX_MODULE_DEPTH), std::nullopt);
  EXPECT_EQ(resolve_module_candidates("src/index.ts", "Button", files, 8), "src/Button.ts");
  EXPECT_EQ(resolve_module_candidates("src/index.ts", "", files), std::nullopt);
  EXPECT_EQ(resolve_module_candidates("src/index.vue", "Button", files), std::nullopt);
  EXPECT_EQ(resolve_module_candidates("src/main.ts", "Button", files), std::nullopt);

  // A chain of nested index files is followed nine levels down, no further.
  PathSet chain;
  std::string dir = "d";
  chain.insert(dir + "/index.ts");
  // Builds twelve levels below d, more than the limit, so that the search stops because of its
  // depth and not because the chain ends.
  for (int i = 0; i < 12; ++i) {
    dir += "/B";
    chain.insert(dir + "/index.ts");
  }
  std::string ninth = "d";
  for (int i = 0; i < 9; ++i) ninth += "/B";
  // The call at depth 0 finds d/B/index.ts and the one at depth 8 finds the ninth level. The call
  // below that returns nothing, so the ninth index file is itself the answer.
  EXPECT_EQ(resolve_module_candidates("d/index.ts", "B", chain), ninth + "/index.ts");
}

// Every removed character is replaced by one blank, so the output has the length of the input: "//
// c" turns into four blanks and its newline stays. The row with a URL also has an escaped quote,
// which must not end the string, or the slashes after it would be taken for a comment.
TEST(ImportResolverParts, StripJsonExtensions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a": 1,})", R"({"a": 1 })"},
      {R"([1, 2 , ])", R"([1, 2   ])"},
      {"{\"a\": 1 // c\n}", "{\"a\": 1     \n}"},
      {"{/* x */\"a\": 1}", "{       \"a\": 1}"},
      {R"({"u": "http://x/*y*/", "e": "q\"//"})", R"({"u": "http://x/*y*/", "e": "q\"//"})"},
      {R"({"a": [1,],})", R"({"a": [1 ] })"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_json_extensions(c.in), c.out) << c.in;
}

TEST(ImportResolverParts, Helpers) {
  EXPECT_EQ(rust_module_path("a::b::c"), "a/b/c");
  // Pairs are replaced from left to right without overlap: of three colons the first two become
  // the slash and the third stays, as does a single colon.
  EXPECT_EQ(rust_module_path("a:b:::c"), "a:b/:c");
  PathSet files = make_set({"x/a.py", "x\\b\\__init__.py", "x/c"});
  EXPECT_EQ(probe_candidates("x/a", PY_MODULE_SUFFIXES, files), "x/a.py");
  EXPECT_EQ(probe_candidates("x/b", PY_MODULE_SUFFIXES, files), "x\\b\\__init__.py");
  EXPECT_EQ(probe_candidates("x/c", PY_MODULE_SUFFIXES, files), "x/c");
  EXPECT_EQ(probe_candidates("x/d", PY_MODULE_SUFFIXES, files), std::nullopt);
  PathSet configs = make_set({"tsconfig.json", "a/jsconfig.json"});
  // Distance outweighs name order: jsconfig.json in a is met before the walk reaches tsconfig.json
  // at the top.
  EXPECT_EQ(find_config_upward("a/b/c.ts", JS_CONFIG_FILES, configs), "a/jsconfig.json");
  EXPECT_EQ(find_config_upward("b/c.ts", JS_CONFIG_FILES, configs), "tsconfig.json");
  // The walk from an absolute path ends at the root separator and never becomes the empty
  // directory, so a relative top-level member does not match.
  EXPECT_EQ(find_config_upward("/abs/c.ts", JS_CONFIG_FILES, configs), std::nullopt);
}

}  // namespace
}  // namespace orvane::indexing
