/*
 * Holds the source text of the framework patterns and compiles them into one shared object. Each
 * pattern passes through `unicode_classes` before RE2 sees it, and the constructor checks every
 * result, so code that gets a reference from `patterns()` can match without testing for compile
 * errors.
 */
#include "indexing/frameworks/patterns.h"

#include <cstdlib>

#include "base/base.h"

namespace orvane::indexing::frameworks {

// A closing tag such as `</Foo>` gives no match, because a capital must follow '<' directly.
const char* const JSX_COMPONENT_RE = R"(<([A-Z][A-Za-z0-9]*(?:\.[A-Z][A-Za-z0-9]*)*)[\s/>])";
// The path must be a string literal, and the group takes the first name after it: `app.get('/a',
// auth, show)` gives auth.
const char* const EXPRESS_ROUTE_RE =
    R"((?:app|router|server)\s*\.\s*(?:get|post|put|delete|patch|use|all)\s*\(\s*(?:'[^']*'|`[^`]*`|"[^"]*")\s*,\s*([a-zA-Z_]\w*))";
// The name must be followed by a comma or the closing bracket, so `app.use(cors())` gives no
// match.
const char* const EXPRESS_MIDDLEWARE_RE = R"((?:app|router|server)\s*\.\s*use\s*\(\s*([a-zA-Z_]\w*)\s*[,)])";
const char* const DJANGO_FUNCTION_VIEW_RE =
    R"((?:path|re_path)\s*\(\s*(?:'[^']*'|r'[^']*'|"[^"]*")\s*,\s*(?:views\.)?([a-zA-Z_]\w*))";
const char* const DJANGO_CLASS_VIEW_RE =
    R"((?:path|re_path)\s*\(\s*(?:'[^']*'|r'[^']*'|"[^"]*")\s*,\s*([A-Z]\w*)\.as_view\(\))";
// A blank and the field name must follow the type directly, so `Repo<User> repo` gives no match.
const char* const SPRING_AUTOWIRED_RE =
    R"(@Autowired\s*(?:\n\s*)?(?:private\s+|protected\s+|public\s+)?([A-Z]\w*)\s+\w+)";
// There is no group here; what matters is where the match ends. With arguments in another form, as
// in `@GetMapping(path = "/x")`, the optional part is dropped and the match ends after the word
// Mapping.
const char* const SPRING_MAPPING_RE =
    R"(@(?:Get|Post|Put|Delete|Patch|Request)Mapping\s*(?:\(\s*(?:value\s*=\s*)?(?:"[^"]*"|'[^']*')?\s*\))?)";
// `public List<User> list(` gives list. `MethodFinder` reuses earlier matches on the strength of
// this pattern having no anchors or word boundaries, so adding one would break it.
const char* const SPRING_METHOD_RE = R"((?:public|private|protected)?\s*[\w<>,\s\[\]?]+\s+([a-z]\w*)\s*\()";
const char* const GIN_ROUTE_RE =
    R"(\w+\s*\.\s*(?:GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS|Any|Use)\s*\(\s*(?:"[^"]*"\s*,\s*)?([a-zA-Z_]\w*(?:\.[a-zA-Z_]\w*)*))";

// Makes one pass over the pattern, tracking whether it is inside brackets. Outside, a class gets
// its own brackets, so `\d+` becomes `[\p{Nd}]+`; inside, the bare body is inserted, so `[\d-]`
// becomes `[\p{Nd}-]`.
std::string unicode_classes(const std::string& perl) {
  std::string out;
  out.reserve(perl.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < perl.size(); ++i) {
    char c = perl[i];
    if (c == '\\' && i + 1 < perl.size()) {
      char e = perl[i + 1];
      // Both characters of an escape are consumed together, so an escaped bracket does not change
      // `in_class` and the w in `\\w` is not taken for a class.
      ++i;
      const char* body = nullptr;
      if (e == 'w') body = WORD_CLASS_BODY;
      if (e == 's') body = SPACE_CLASS_BODY;
      if (e == 'd') body = R"(\p{Nd})";
      if (body == nullptr) {
        out += '\\';
        out += e;
      } else if (in_class) {
        out += body;
      } else {
        out += '[';
        out += body;
        out += ']';
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A ']' or '^]' right after the opening bracket is a literal member.
      if (i + 1 < perl.size() && perl[i + 1] == '^') out += perl[++i];
      if (i + 1 < perl.size() && perl[i + 1] == ']') out += perl[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

namespace {

RE2::Options pattern_options() {
  RE2::Options options;  // UTF-8, case-sensitive, leftmost-first, '.' not matching '\n'
  // RE2's own logging is off because the constructor reports a failed pattern itself.
  options.set_log_errors(false);
  return options;
}

}  // namespace

Patterns::Patterns()
    : jsx_component(unicode_classes(JSX_COMPONENT_RE), pattern_options()),
      express_route(unicode_classes(EXPRESS_ROUTE_RE), pattern_options()),
      express_middleware(unicode_classes(EXPRESS_MIDDLEWARE_RE), pattern_options()),
      django_function_view(unicode_classes(DJANGO_FUNCTION_VIEW_RE), pattern_options()),
      django_class_view(unicode_classes(DJANGO_CLASS_VIEW_RE), pattern_options()),
      spring_autowired(unicode_classes(SPRING_AUTOWIRED_RE), pattern_options()),
      spring_mapping(unicode_classes(SPRING_MAPPING_RE), pattern_options()),
      spring_method(unicode_classes(SPRING_METHOD_RE), pattern_options()),
      gin_route(unicode_classes(GIN_ROUTE_RE), pattern_options()) {
  for (const RE2* re : {&jsx_component, &express_route, &express_middleware, &django_function_view,
                        &django_class_view, &spring_autowired, &spring_mapping, &spring_method, &gin_route}) {
    if (!re->ok()) {
      // The patterns are constants: a failure here is a build defect, not an input problem.
      log::error("orvaned::indexing::frameworks", "framework pattern does not compile",
                 {{"pattern", re->pattern()}, {"error", re->error()}});
      std::abort();
    }
  }
}

const Patterns& patterns() {
  static const Patterns compiled;  // thread-safe one-time initialisation
  return compiled;
}

}  // namespace orvane::indexing::frameworks
