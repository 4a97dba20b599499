#include "indexing/frameworks/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::indexing::frameworks {
namespace {

TEST(FrameworkPatterns, UnicodeClassesRewrite) {
  const std::string w = std::string("[") + WORD_CLASS_BODY + "]";
  const std::string s = std::string("[") + SPACE_CLASS_BODY + "]";
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(a\wb)", "a" + w + "b"},
      {R"(\s+)", s + "+"},
      {R"(\d)", R"([\p{Nd}])"},
      {R"([\w<>])", std::string("[") + WORD_CLASS_BODY + "<>]"},
      {R"([\s\[\]?])", std::string("[") + SPACE_CLASS_BODY + R"(\[\]?])"},
      {R"(\.\(\\w)", R"(\.\(\\w)"},
      {R"([]\w])", std::string("[]") + WORD_CLASS_BODY + "]"},
      {R"([^]\s])", std::string("[^]") + SPACE_CLASS_BODY + "]"},
      {R"([^'\w]*\w)", std::string("[^'") + WORD_CLASS_BODY + "]*" + w},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_classes(c.in), c.out) << c.in;
}

TEST(FrameworkPatterns, AllCompile) {
  const Patterns& p = patterns();
  for (const RE2* re :
       {&p.jsx_component, &p.express_route, &p.express_middleware, &p.django_function_view,
        &p.django_class_view, &p.spring_autowired, &p.spring_mapping, &p.spring_method, &p.gin_route}) {
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
  EXPECT_EQ(&patterns(), &p);  // compiled once
}

// Group 1 of the first match, or nothing.
std::optional<std::string> first_group(const RE2& re, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

TEST(FrameworkPatterns, WordAndBlankAreUnicode) {
  const Patterns& p = patterns();
  struct Case {
    const RE2* re;
    std::string text;
    std::optional<std::string> group;
  } cases[] = {
      // Identifiers with letters beyond ASCII continue the word.
      {&p.express_route, "app.get('/', h\xC3\xA9llo)", "h\xC3\xA9llo"},
      {&p.express_route, "app.get('/', _\xE5\x90\x8D\xE5\x89\x8D)", "_\xE5\x90\x8D\xE5\x89\x8D"},
      // A letter number and a combining mark are word characters too.
      {&p.gin_route, "r.GET(\"/\", hand\xE2\x85\xA0)", "hand\xE2\x85\xA0"},
      {&p.gin_route, "r.GET(\"/\", cafe\xCC\x81)", "cafe\xCC\x81"},
      // The receiver of a gin route may be a non-ASCII word.
      {&p.gin_route, "\xCE\xB1\xCF\x80\xCE\xB9.GET(\"/\", List)", "List"},
      // No-break space, ideographic space and the line separator are blanks.
      {&p.express_route, "app\xC2\xA0.\xC2\xA0get('/',\xE3\x80\x80home)", "home"},
      {&p.jsx_component, "<Header\xE2\x80\xA8/>", "Header"},
      {&p.spring_autowired, "@Autowired\xC2\xA0private\xC2\xA0\x55serService svc;", "UserService"},
      {&p.spring_autowired, "@Autowired private \x55s\xC3\xA9rService svc;", "Us\xC3\xA9rService"},
      {&p.spring_method,
       "public List<\xC3\x9Cser> f\xC3\xBC"
       "hre(",
       "f\xC3\xBChre"},
      {&p.django_function_view, "path('', views.v\xC3\xADsta)", "v\xC3\xADsta"},
      // The first character stays ASCII, so views. is then taken as the name.
      {&p.django_function_view, "path('', views.\xC3\xADndice)", "views"},
      // Punctuation and symbols are not word characters.
      {&p.express_route,
       "app.get('/', a\xE2\x80\x94"
       "b)",
       "a"},
      // JSX names stay ASCII, as the pattern's bracket classes say.
      {&p.jsx_component, "<\xC3\x89l\xC3\xA9ment/>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_group(*c.re, c.text), c.group) << c.re->pattern() << " on " << c.text;
  }
}

}  // namespace
}  // namespace orvane::indexing::frameworks
