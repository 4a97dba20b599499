// The regular expressions of framework edge extraction, compiled once per process.
//
// The patterns are written for RE2, whose \w, \s and \d are ASCII-only; identifiers and blanks in
// source files are Unicode, so the classes are spelled out: a word character is a letter, a mark, a
// decimal digit, a letter number, a connector punctuation or a join control; a blank is any
// character with the Unicode White_Space property.
//
// Thread safety: the compiled patterns are built on first use under a once-only initialiser and are
// then read-only; RE2 objects may be matched from many threads at once.
#pragma once

#include <re2/re2.h>

#include <string>

namespace orvane::indexing::frameworks {

// The bodies of the word and blank classes, for use inside brackets.
inline constexpr const char* WORD_CLASS_BODY = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
inline constexpr const char* SPACE_CLASS_BODY =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Rewrites a Perl-style pattern so that \w, \s and \d have their Unicode meaning under RE2, both
// outside and inside bracket classes. Other escapes are kept as written.
std::string unicode_classes(const std::string& perl_pattern);

struct Patterns {
  RE2 jsx_component;       // React: <Component or <Foo.Bar followed by a blank, '/' or '>'
  RE2 express_route;       // Express: app.get('/path', handler)
  RE2 express_middleware;  // Express: app.use(handler) / app.use(handler, ...)
  RE2 django_function_view;
  RE2 django_class_view;
  RE2 spring_autowired;
  RE2 spring_mapping;
  RE2 spring_method;
  RE2 gin_route;

  Patterns();
};

// The process-wide compiled patterns.
const Patterns& patterns();

// The patterns as written (Perl syntax with Unicode \w and \s), before `unicode_classes`.
extern const char* const JSX_COMPONENT_RE;
extern const char* const EXPRESS_ROUTE_RE;
extern const char* const EXPRESS_MIDDLEWARE_RE;
extern const char* const DJANGO_FUNCTION_VIEW_RE;
extern const char* const DJANGO_CLASS_VIEW_RE;
extern const char* const SPRING_AUTOWIRED_RE;
extern const char* const SPRING_MAPPING_RE;
extern const char* const SPRING_METHOD_RE;
extern const char* const GIN_ROUTE_RE;

}  // namespace orvane::indexing::frameworks
