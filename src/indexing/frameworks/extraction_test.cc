/*
 * Checks the React, Express, Django, Spring and Gin extraction rules on small source snippets.
 * Table rows go through run_cases, which calls one rule, reduces its raw edges to the short form E
 * and compares them in order. Later tests set the Spring method search against a plain reference
 * on pseudo-random text, run the registry with chosen detectors, share it between threads and feed
 * it broken UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "indexing/frameworks/frameworks.h"
#include "indexing/frameworks/patterns.h"

namespace orvane::indexing::frameworks {
namespace {

using parsing::EdgeKind;
using parsing::RawEdge;
using parsing::Symbol;
using parsing::SymbolKind;

// Builds a symbol for the caller lookup. The file must equal the path given to the rule, otherwise
// the symbol is passed over and the edge starts at <module>.
Symbol sym(std::string file, std::string name, SymbolKind kind, std::vector<std::string> scope = {}) {
  Symbol s;
  s.file = std::move(file);
  s.name = std::move(name);
  s.kind = kind;
  s.scope = std::move(scope);
  // choose_caller reads file, kind, scope and name, so a dummy one-line range is enough here.
  s.line_start = 1;
  s.line_end = 1;
  return s;
}

// An edge as the tables write it: the caller's fqn, the callee, the import path, line and kind.
struct E {
  std::string from;
  std::string to;
  std::uint32_t line;
  // Kind and import path come last with defaults, so a plain call needs three values in a table
  // row. A row that sets the import path must spell out the kind first.
  EdgeKind kind = EdgeKind::Call;
  std::optional<std::string> import_path = std::nullopt;

  // Compares all fields, so a row without an import path also asserts that the edge has none.
  bool operator==(const E&) const = default;
};

// GoogleTest prints values through this operator when a comparison fails. It has to stay in the
// namespace of E, because it is found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const E& e) {
  return os << "{" << e.from << " -> " << e.to << " @" << e.line
            << (e.kind == EdgeKind::Uses ? " uses" : " call")
            << (e.import_path ? " import " + *e.import_path : "") << "}";
}

// Keeps the order of the edges, since several tests assert which pass or detector comes first.
std::vector<E> simplify(const std::vector<RawEdge>& edges) {
  std::vector<E> out;
  for (const RawEdge& e : edges) {
    // The caller is flattened to file, scope and name joined by "::", as in
    // src/App.tsx::Store::render.
    out.push_back({parsing::symbol_fqn(e.from), e.to_name, e.line, e.kind, e.import_path});
  }
  return out;
}

using Extract = std::vector<RawEdge> (*)(std::string_view, std::string_view, std::span<const Symbol>);

// One table row: the input of a rule and the exact edges it must return, in order and with
// duplicates. An empty edge list asserts that nothing is found.
struct Case {
  std::string name;
  std::string path;
  std::string content;
  std::vector<Symbol> symbols;
  std::vector<E> edges;
};

void run_cases(Extract extract, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the row name tells which one broke.
    EXPECT_EQ(simplify(extract(c.path, c.content, c.symbols)), c.edges) << c.name;
  }
}

// The caller is the first function or method of the same file. The App.js row passes a symbol of
// App.tsx on purpose, so its edges start at <module>. In the markup row with Header and Footer-x,
// the newline after Header ends the name, while the hyphen rules Footer-x out.
TEST(FrameworkExtraction, React) {
  const std::vector<Symbol> app = {sym("src/App.tsx", "App", SymbolKind::Function)};
  run_cases(extract_react_usages,
            {
                {"rendered component",
                 "src/App.tsx",
                 "function App() {\n  return <Header title=\"x\"/>;\n}\n",
                 app,
                 {{"src/App.tsx::App", "Header", 2}}},
                {"no edge to itself", "src/App.tsx", "function App() { return <App />; }", app, {}},
                {"dotted member",
                 "src/App.tsx",
                 "<Foo.Bar>\n</Foo.Bar>",
                 app,
                 {{"src/App.tsx::App", "Foo.Bar", 1}}},
                {"lower-case elements are markup", "src/App.tsx", "<div><span/></div>", app, {}},
                {"needs a blank, '/' or '>' after the name",
                 "src/App.tsx",
                 "<Header\n/><Footer-x>",
                 app,
                 {{"src/App.tsx::App", "Header", 1}}},
                {"generic type argument in a .ts file",
                 "src/api.ts",
                 "async function load(): Promise<User> {}",
                 {sym("src/api.ts", "load", SymbolKind::Function)},
                 {{"src/api.ts::load", "User", 1}}},
                {"no function symbol: module caller",
                 "src/App.jsx",
                 "\n\n<Layout>",
                 {},
                 {{"src/App.jsx::<module>", "Layout", 3}}},
                {"classes are skipped as callers",
                 "src/App.tsx",
                 "<Nav/>",
                 {sym("src/App.tsx", "Store", SymbolKind::Class),
                  sym("src/App.tsx", "render", SymbolKind::Method, {"Store"})},
                 {{"src/App.tsx::Store::render", "Nav", 1}}},
                {"symbols of other files are ignored",
                 "src/App.tsx",
                 "<Nav/>",
                 {sym("src/Other.tsx", "Other", SymbolKind::Function)},
                 {{"src/App.tsx::<module>", "Nav", 1}}},
                {"several on CRLF lines",
                 "src/App.js",
                 "a\r\n<A/>\r\n<B>\r\n",
                 app,
                 {{"src/App.js::<module>", "A", 2}, {"src/App.js::<module>", "B", 3}}},
                {".mjs is not a React file", "src/App.mjs", "<Header/>", {}, {}},
                {".tsx.bak is not a React file", "src/App.tsx.bak", "<Header/>", {}, {}},
            });
}

TEST(FrameworkExtraction, Express) {
  const std::vector<Symbol> setup = {sym("server/app.js", "setup", SymbolKind::Function)};
  const std::string from = "server/app.js::setup";
  run_cases(extract_express_routes,
            {
                {"bare handler", "server/app.js", "app.get('/', home)", setup, {{from, "home", 1}}},
                {"dotted handler gives its first identifier",
                 "server/app.js",
                 "router.post(\"/login\", auth.login)",
                 setup,
                 {{from, "auth", 1}}},
                {"middleware", "server/app.js", "app.use(logger)", setup, {{from, "logger", 1}}},
                {"middleware with more arguments",
                 "server/app.js",
                 "app.use(json, cors)",
                 setup,
                 {{from, "json", 1}}},
                {"called middleware gives nothing", "server/app.js", "app.use(cors())", setup, {}},
                {"mounted router comes from the route pass",
                 "server/app.js",
                 "app.use('/api', router)",
                 setup,
                 {{from, "router", 1}}},
                {"arrow handler gives nothing",
                 "server/app.js",
                 "app.get('/', (req, res) => res.send('ok'))",
                 setup,
                 {}},
                {"template literal path, blanks around dots",
                 "server/app.ts",
                 "server . delete ( `/x/${id}` ,\n remove )",
                 {},
                 {{"server/app.ts::<module>", "remove", 1}}},
                {"routes before middleware",
                 "server/app.cjs",
                 "app.use(a)\napp.get('/', b)\n",
                 setup,
                 {{"server/app.cjs::<module>", "b", 2}, {"server/app.cjs::<module>", "a", 1}}},
                {"any symbol kind is the caller",
                 "server/app.mjs",
                 "app.all('*', notFound)",
                 {sym("server/app.mjs", "App", SymbolKind::Class)},
                 {{"server/app.mjs::App", "notFound", 1}}},
                {".jsx is not an Express file", "server/app.jsx", "app.get('/', home)", setup, {}},
            });
}

// The callee is the name after "views." or else the first identifier, so views.index gives index
// but admin.site.urls gives admin. AboutView is expected twice because both patterns accept it;
// removing duplicates in the rule would break that row.
TEST(FrameworkExtraction, Django) {
  const std::string m = "blog/urls.py::<module>";
  run_cases(extract_django_routes,
            {
                {"function view", "blog/urls.py", "path('', views.index)", {}, {{m, "index", 1}}},
                {"class view in both passes",
                 "blog/urls.py",
                 "path('about/', AboutView.as_view()),",
                 {},
                 {{m, "AboutView", 1}, {m, "AboutView", 1}}},
                {"admin site", "blog/urls.py", "path('admin/', admin.site.urls)", {}, {{m, "admin", 1}}},
                {"raw-string re_path",
                 "blog/urls.py",
                 "\nre_path(r'^post/(?P<pk>\\d+)/$', views.detail)",
                 {},
                 {{m, "detail", 2}}},
                {"double quotes and blanks", "blog/urls.py", "path ( \"x\" , show )", {}, {{m, "show", 1}}},
                {"first symbol is the caller",
                 "site/myurls.py",
                 "path('', home)",
                 {sym("site/myurls.py", "urlpatterns", SymbolKind::Module)},
                 {{"site/myurls.py::urlpatterns", "home", 1}}},
                {"routes.py is not a urls file", "blog/routes.py", "path('', views.index)", {}, {}},
            });
}

TEST(FrameworkExtraction, Spring) {
  const std::string path = "src/UserController.java";
  const std::vector<Symbol> cls = {sym(path, "UserController", SymbolKind::Class)};
  const std::string from = path + "::UserController";
  run_cases(extract_spring,
            {
                {"injected field",
                 path,
                 "class C {\n  @Autowired\n  private UserService userService;\n}",
                 cls,
                 {{from, "UserService", 2, EdgeKind::Uses}}},
                {"mapped method",
                 path,
                 "@GetMapping(\"/users\")\npublic List<User> list() {}",
                 cls,
                 {{from, "list", 1}}},
                {"mapping with several arguments",
                 path,
                 "@RequestMapping(value = \"/x\", method = RequestMethod.GET)\npublic String show() {}",
                 cls,
                 {{from, "show", 1}}},
                {"bare mapping ends on the next line",
                 path,
                 "@GetMapping\npublic String home() {}",
                 cls,
                 {{from, "home", 2}}},
                {"two mappings find the same method",
                 path,
                 "@GetMapping(\"/a\")\n@PostMapping(value = '/b')\npublic void both() {}",
                 cls,
                 {{from, "both", 1}, {from, "both", 2}}},
                {"mapping without a method", path, "@DeleteMapping(\"/x\")", cls, {}},
                {"uses before calls",
                 path,
                 "@PatchMapping(\"/p\")\npublic void patch() {}\n@Autowired\nRepo repo;",
                 cls,
                 {{from, "Repo", 3, EdgeKind::Uses}, {from, "patch", 1}}},
                {"constructor injection gives nothing",
                 path,
                 "@Autowired\npublic UserController(UserService s) {}",
                 cls,
                 {}},
                {"no class symbol: module caller",
                 "src/Api.java",
                 "@PutMapping(\"/\")\nvoid put() {}",
                 {sym("src/Api.java", "put", SymbolKind::Method)},
                 {{"src/Api.java::<module>", "put", 1}}},
                {"kotlin",
                 "src/Api.kt",
                 "@GetMapping(\"/\")\nfun index(): String = \"ok\"",
                 {sym("src/Api.kt", "Api", SymbolKind::Class)},
                 {{"src/Api.kt::Api", "index", 1}}},
                {"scala is not handled", "src/Api.scala", "@GetMapping\ndef index() = 1", {}, {}},
            });
}

// A dotted handler is split at its last dot: pkg.sub.Create gives the callee Create and the import
// path pkg.sub. A handler without a dot has no import path.
TEST(FrameworkExtraction, Gin) {
  const std::vector<Symbol> main = {sym("main.go", "main", SymbolKind::Function)};
  run_cases(extract_gin_routes,
            {
                {"package handler",
                 "main.go",
                 "r.GET(\"/users\", handlers.ListUsers)",
                 main,
                 {{"main.go::main", "ListUsers", 1, EdgeKind::Call, "handlers"}}},
                {"nested package handler",
                 "main.go",
                 "r.POST(\"/x\", pkg.sub.Create)",
                 main,
                 {{"main.go::main", "Create", 1, EdgeKind::Call, "pkg.sub"}}},
                {"middleware", "main.go", "r.Use(Logger)", main, {{"main.go::main", "Logger", 1}}},
                {"group gives nothing", "main.go", "v1 := router.Group(\"/v1\")", main, {}},
                {"handler without a path",
                 "api/routes.go",
                 "\n\n  g . Any ( ping )",
                 {},
                 {{"api/routes.go::<module>", "ping", 3}}},
                {"CR LF counts once",
                 "main.go",
                 "x\r\ny\r\nr.HEAD(\"/\", head)",
                 main,
                 {{"main.go::main", "head", 3}}},
                {"not a .go file", "main.go.txt", "r.GET(\"/\", h)", main, {}},
            });
}

// The first method after each mapping, found by a fresh search every time: the reference for the
// search that reuses its last answer.
std::vector<E> spring_calls_by_fresh_search(std::string_view content, const std::string& from) {
  std::vector<E> out;
  const Patterns& p = patterns();
  re2::StringPiece m[1];
  re2::StringPiece method[2];
  std::size_t pos = 0;
  // Asks for the whole match only, as just the end of the mapping is needed.
  while (p.spring_mapping.Match(content, pos, content.size(), RE2::UNANCHORED, m, 1)) {
    std::size_t end = static_cast<std::size_t>(m[0].data() - content.data()) + m[0].size();
    // The method is searched from the end of the mapping to the end of the text, however far away
    // it is. A mapping with no method after it adds nothing.
    if (p.spring_method.Match(content, end, content.size(), RE2::UNANCHORED, method, 2)) {
      // Counts line breaks up to the end of the mapping, not its start, to agree with the lines
      // expected in the Spring table.
      auto line = 1 + std::count(content.begin(), content.begin() + end, '\n');
      out.push_back(
          {from, std::string(method[1].data(), method[1].size()), static_cast<std::uint32_t>(line)});
    }
    // Goes on after the mapping and not after the method, so that several mappings in a row can
    // all find the same method.
    pos = end;
  }
  return out;
}

// Glues random fragments into mostly malformed Java and demands the same calls from extract_spring
// as from the reference. This covers mappings that share a method, have none, or are cut off
// halfway.
TEST(FrameworkExtraction, SpringMethodSearchMatchesAFreshSearch) {
  const char* fragments[] = {
      "@GetMapping", "@PostMapping(\"/a\")", "(", ")",  "\n", " ", "public ", "void ", "list", "x",
      "List<User> ", "(value = 'v')",        "@", "[]", "?",  ",", "Get",     "run(",  "{}"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The product wraps modulo 2^32, which is well defined for unsigned values. The low bits of
    // such a generator repeat quickly, so the upper ones are used, giving 0 to 32767.
    return (state >> 16) & 0x7fff;
  };
  for (int round = 0; round < 300; ++round) {
    std::string content;
    // Gives 1 to 40 fragments, so the text is never empty.
    int pieces = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < pieces; ++i) content += fragments[next() % std::size(fragments)];
    std::vector<E> expected = spring_calls_by_fresh_search(content, "A.java::<module>");
    std::vector<E> got;
    for (const E& e : simplify(extract_spring("A.java", content, {}))) {
      // The reference knows only mappings, so edges of other kinds are left out before comparing.
      if (e.kind == EdgeKind::Call) got.push_back(e);
    }
    // Stops at the first difference and prints the text that caused it.
    ASSERT_EQ(got, expected) << content;
  }
}

// All 2000 mappings lead to the one method at the end. Scanning for it afresh from each mapping
// would make the work grow with the square of their number, so this input exercises the reuse of
// the last answer.
TEST(FrameworkExtraction, ManyMappingsBeforeOneMethod) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "@GetMapping\n";
  content += "public void last() {}\n";
  std::vector<E> edges = simplify(extract_spring("A.java", content, {}));
  ASSERT_EQ(edges.size(), 2000u);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i], (E{"A.java::<module>", "last", static_cast<std::uint32_t>(i + 2)}));
  }
}

TEST(FrameworkExtraction, RegistryConcatenatesActiveDetectorsInOrder) {
  FrameworkRegistry registry = new_framework_registry();
  // The numbers are positions in registry.detectors. They are set by hand, so the test does not
  // depend on project detection.
  registry.active = {0, 1};
  registry.detected = true;
  const std::string content = "app.get('/', home)\nrender(<Page/>)\n";
  std::vector<Symbol> symbols = {sym("web/server.js", "start", SymbolKind::Function)};
  EXPECT_EQ(simplify(extract_framework_edges(registry, "web/server.js", content, symbols)),
            (std::vector<E>{{"web/server.js::start", "Page", 2}, {"web/server.js::start", "home", 1}}));
  // Detectors that are not active add nothing, even for files they would handle.
  registry.active = {4};
  EXPECT_TRUE(extract_framework_edges(registry, "web/server.js", content, symbols).empty());
  // Each detector's extract is its rule.
  EXPECT_EQ(simplify(registry.detectors[4]->extract("a.go", "r.Use(Auth)", {})),
            (std::vector<E>{{"a.go::<module>", "Auth", 1}}));
}

// Runs one registry and the shared compiled patterns from several threads at once and compares
// each result with a single-threaded run.
TEST(FrameworkExtraction, SharedPatternsFromManyThreads) {
  FrameworkRegistry registry = new_framework_registry();
  registry.active = {0, 1, 2, 3, 4};
  registry.detected = true;
  struct File {
    std::string path, content;
  } files[] = {
      {"a.tsx", "function A() { return <B/>; }\n<C.D>"},
      {"s.js", "app.get('/', home)\napp.use(logger)"},
      {"urls.py", "path('', views.index)\npath('a/', AView.as_view())"},
      {"C.java", "@Autowired\nprivate Svc svc;\n@GetMapping\npublic void list() {}"},
      {"m.go", "r.GET(\"/\", h.List)\nr.Use(Auth)"},
  };
  std::vector<std::vector<E>> expected;
  for (const File& f : files) {
    // These results are computed before any thread starts and are only read afterwards, so the
    // threads need no lock for them.
    expected.push_back(simplify(extract_framework_edges(registry, f.path, f.content, {})));
    // Without this check, a rule that found nothing would match its own empty result in each
    // thread and the test would prove nothing.
    EXPECT_FALSE(expected.back().empty()) << f.path;
  }
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes its own element only, so the counts need no
  // atomics.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < std::size(files); ++i) {
          auto got = simplify(extract_framework_edges(registry, files[i].path, files[i].content, {}));
          if (got != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining must come before the counters are read and before the locals captured by reference go
  // away. Destroying a thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// The bracket after \xC3 also ends the hex escape; with app directly behind it, the letter a would
// be read as another hex digit.
TEST(FrameworkExtraction, InvalidUtf8DoesNotBreakMatching) {
  // Content normally comes validated; stray bytes must still give sane results.
  std::string content = "\xFF\xFE<Header/>\n\xC3(app.get('/', h)";
  // The stray bytes before the tag neither hide the match nor shift its line.
  EXPECT_EQ(simplify(extract_react_usages("a.js", content, {})),
            (std::vector<E>{{"a.js::<module>", "Header", 1}}));
  EXPECT_EQ(simplify(extract_express_routes("a.js", content, {})),
            (std::vector<E>{{"a.js::<module>", "h", 2}}));
}

}  // namespace
}  // namespace orvane::indexing::frameworks
