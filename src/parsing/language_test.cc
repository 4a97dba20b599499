/*
 * Pins down how paths map to languages and how languages are named. The first test goes through
 * detect_language, so its rows cover the extension cutting and the table together, and the second
 * checks path_extension alone. The third walks kAllLanguages by index to hold the enumeration,
 * that list and the name table to one order.
 */
#include "parsing/language.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::parsing {
namespace {

TEST(DetectLanguage, ExtensionTable) {
  // After the known extensions come the edge cases: names with no usable extension, both
  // separators, dots in directories and wrong case. In the last row the hex escape stops before
  // the y, which is not a hex digit, so the extension is the bytes p, 0xFF, y and is not valid
  // UTF-8.
  const struct {
    std::string_view path;
    Language want;
  } cases[] = {
      {"a.py", Language::Python},
      {"app.PY", Language::Other},
      {"a.js", Language::JavaScript},
      {"a.jsx", Language::JavaScript},
      {"tool.mjs", Language::JavaScript},
      {"tool.cjs", Language::JavaScript},
      {"a.ts", Language::TypeScript},
      {"types.d.ts", Language::TypeScript},
      {"App.tsx", Language::Tsx},
      {"lib.rs", Language::Rust},
      {"main.go", Language::Go},
      {"A.java", Language::Java},
      {"x.c", Language::C},
      {"util.h", Language::Cpp},
      {"a.cc", Language::Cpp},
      {"a.hh", Language::Cpp},
      {"a.cpp", Language::Cpp},
      {"a.cxx", Language::Cpp},
      {"a.hpp", Language::Cpp},
      {"a.hxx", Language::Cpp},
      {"a.cs", Language::CSharp},
      {"a.php", Language::Php},
      {"a.rb", Language::Ruby},
      {"legacy.m", Language::ObjectiveC},
      {"a.mm", Language::ObjectiveC},
      {"a.swift", Language::Swift},
      {"a.kt", Language::Kotlin},
      {"build.kts", Language::Kotlin},
      {"a.dart", Language::Dart},
      {"a.lua", Language::Lua},
      {"a.luau", Language::Luau},
      {"App.svelte", Language::Svelte},
      {"a.pp", Language::Pascal},
      {"a.pas", Language::Pascal},
      {"unit.dpr", Language::Pascal},
      {"a.lpr", Language::Pascal},
      {"pkg.dpk", Language::Pascal},
      {"t.liquid", Language::Liquid},
      {"Makefile", Language::Other},
      {".bashrc", Language::Other},
      {"notes.", Language::Other},
      {"..", Language::Other},
      {"backup.tar.gz", Language::Other},
      {"", Language::Other},
      {"src/app.py", Language::Python},
      {"src\\win\\app.py", Language::Python},
      {"dir.py/Makefile", Language::Other},
      {"dir.d\\.bashrc", Language::Other},
      {"a.C", Language::Other},
      {"a.Py", Language::Other},
      {"x/.py", Language::Other},
      {"a.p\xffy", Language::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_language(c.path), c.want) << c.path;
  }
}

TEST(DetectLanguage, ExtensionOfLastComponent) {
  EXPECT_EQ(path_extension("a/b.c/d"), "");
  EXPECT_EQ(path_extension("a/b.tar.gz"), "gz");
  EXPECT_EQ(path_extension(".."), "");
  // Only a dot at position 0 counts as leading. Here the last dot is at 1, so "x" is an extension;
  // in "..." it is at 2 with nothing after it.
  EXPECT_EQ(path_extension("..x"), "x");
  EXPECT_EQ(path_extension("..."), "");
}

TEST(Language, DisplayAndFilterNames) {
  const std::string_view filters[] = {"python",     "javascript", "typescript", "tsx",    "rust", "go",
                                      "java",       "c",          "cpp",        "csharp", "php",  "ruby",
                                      "objectivec", "swift",      "kotlin",     "dart",   "lua",  "luau",
                                      "svelte",     "pascal",     "liquid",     "other"};
  // This has to stop the test, because the loop indexes filters up to kLanguageCount and a shorter
  // list would be read past its end.
  ASSERT_EQ(std::size(filters), kLanguageCount);
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const Language l = kAllLanguages[i];
    // Each element must equal its own index, so a duplicate, a swap or a forgotten entry in
    // kAllLanguages fails here.
    EXPECT_EQ(static_cast<std::size_t>(l), i);
    EXPECT_EQ(language_filter_name(l), filters[i]);
    std::string lowered(language_display(l));
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lowered, filters[i]);
  }
  // The loop compares lowered text only, so the inner capitals of display names are checked
  // separately here.
  EXPECT_EQ(language_display(Language::CSharp), "CSharp");
  EXPECT_EQ(language_display(Language::ObjectiveC), "ObjectiveC");
}

}  // namespace
}  // namespace orvane::parsing
