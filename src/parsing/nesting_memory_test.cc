// Memory of deeply nested definitions: parsing must cost memory linear in the source size, for
// every extractor. The whole test binary counts the bytes that operator new hands out (the
// replacement below), so a test can read the peak of what was allocated while it ran. Under
// AddressSanitizer, which owns operator new, the sanitizer's own count of allocated bytes gives
// what the result holds instead of the peak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "parsing/parsing.h"
#include "parsing/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not installed with the compiler here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);

namespace {

// Bytes held while `fn` runs and after it, above what was held before: what its results keep.
template <class Fn>
std::size_t bytes_during(Fn&& fn) {
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  fn();
  const std::size_t after = __sanitizer_get_current_allocated_bytes();
  return after > before ? after - before : 0;
}

}  // namespace

#else

namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const std::size_t live =
      g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* counted_new(std::size_t size) {
  void* p = counted_alloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

// The most bytes held at once through operator new while `fn` runs, above what was held before.
template <class Fn>
std::size_t bytes_during(Fn&& fn) {
  const std::size_t before = g_live_bytes.load();
  g_peak_bytes.store(before);
  fn();
  return g_peak_bytes.load() - before;
}

}  // namespace

#endif

namespace orvane::parsing {
namespace {

// One nesting level per line: `open` repeated `depth` times, then `close` as often.
struct NestingCase {
  std::string_view file;
  std::string_view prefix;
  std::string_view open;
  std::string_view close;
  std::string_view suffix;
  std::size_t min_symbols;  // at least this many definitions must be found (the recorded depth,
                            // where the language's extractor records the nested definitions)
};

std::string nested_source(const NestingCase& c, std::size_t depth) {
  std::string text(c.prefix);
  for (std::size_t i = 0; i < depth; ++i) text += c.open;
  for (std::size_t i = 0; i < depth; ++i) text += c.close;
  text += c.suffix;
  return text;
}

// With every record holding a copy of its scope (and its parent's fqn), 3000 levels cost about
// 3000^2 / 2 names per list: hundreds of megabytes for a source of 50 KB, thousands of bytes per
// source byte. Shared scopes keep it to a few dozen.
constexpr std::size_t kDepth = 3000;
constexpr std::size_t kMaxBytesPerSourceByte = 200;
constexpr std::size_t kRecorded = MAX_DEFINITION_DEPTH;

TEST(NestingMemory, DeeplyNestedDefinitionsCostMemoryLinearInTheSource) {
  const NestingCase cases[] = {
      {"n.js", "", "function f(){g();\n", "}\n", "", kRecorded},
      {"n.ts", "", "function f(){g();\n", "}\n", "", kRecorded},
      {"n.rs", "", "fn f(){g();\n", "}\n", "", kRecorded},
      {"n.cc", "", "struct S{void f(){g();}\n", "};\n", "", kRecorded},
      {"n.c", "", "struct S{int x;\n", "};\n", "", kRecorded},
      {"n.java", "", "class A{void f(){g();}\n", "}\n", "", kRecorded},
      {"n.cs", "", "class A{void F(){G();}\n", "}\n", "", kRecorded},
      {"n.php", "<?php\n", "function f(){g();\n", "}\n", "", kRecorded},
      {"n.rb", "", "def f\ng()\n", "end\n", "", kRecorded},
      {"n.swift", "", "func f(){g()\n", "}\n", "", kRecorded},
      {"n.kt", "", "fun f(){g()\n", "}\n", "", kRecorded},
      {"n.dart", "", "void f(){g();\n", "}\n", "", 1},  // local functions are not symbols
      {"n.lua", "", "function f() g()\n", "end\n", "", kRecorded},
      {"n.luau", "", "function f() g()\n", "end\n", "", kRecorded},
      {"n.m", "", "@interface A\n@end\n", "", "", 1},
      {"n.pas", "program p;\n", "procedure f;\n", "begin g(); end;\n", "begin end.\n", kRecorded},
      {"n.go", "package p\n", "type T struct{ x struct{\n", "}}\n", "", 1},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    const std::string source = nested_source(c, kDepth);
    ParseResult result;
    CapturedWarnings warnings;
    const std::size_t peak = bytes_during([&] { result = parse_file(c.file, source); });
    EXPECT_GE(result.symbols.size(), c.min_symbols);
    for (const Symbol& sym : result.symbols) ASSERT_LT(sym.scope.size(), MAX_DEFINITION_DEPTH);
    for (const RawEdge& e : result.edges) ASSERT_LT(e.from.scope.size(), MAX_DEFINITION_DEPTH);
    const std::string logged = warnings.take();
    if (c.min_symbols == kRecorded) {
      // One warning for the file, naming it.
      EXPECT_THAT(logged, testing::HasSubstr("file=" + std::string(c.file)));
      EXPECT_EQ(logged.find("nest too deep"), logged.rfind("nest too deep")) << logged;
    }
    EXPECT_LE(peak, kMaxBytesPerSourceByte * source.size())
        << peak / source.size() << " bytes per source byte";
  }
}

// Definitions are recorded down to the depth limit, with their fqns and parents spelled out on
// demand; below it nothing is recorded, every byte is still chunked, and the chunks there take the
// innermost recorded definition as their symbol.
TEST(NestingMemory, DefinitionsPastTheDepthLimitAreChunkedButNotRecorded) {
  const NestingCase js{"n.js", "", "function f(){g();\n", "}\n", "", 0};
  struct Case {
    std::size_t depth;
    bool warned;
  };
  for (const Case c :
       {Case{kRecorded - 1, false}, Case{kRecorded, false}, Case{kRecorded + 1, true}, Case{kDepth, true}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    const std::string source = nested_source(js, c.depth);
    CapturedWarnings warnings;
    const ParseResult r = parse_file("n.js", source);
    const std::size_t recorded = std::min(c.depth, kRecorded);
    ASSERT_EQ(r.symbols.size(), recorded);
    ASSERT_EQ(r.edges.size(), recorded);
    std::string want = "n.js";
    for (std::size_t i = 0; i < recorded; ++i) want += "::f";
    EXPECT_EQ(symbol_fqn(r.symbols.back()), want);
    EXPECT_EQ(r.symbols.back().scope.size(), recorded - 1);
    EXPECT_EQ(r.symbols.back().parent, std::optional<std::string>(want.substr(0, want.size() - 3)));
    EXPECT_EQ(symbol_fqn(r.edges.back().from), want);
    EXPECT_EQ(r.edges.back().line, recorded);
    ASSERT_FALSE(r.chunks.empty());
    for (const Chunk& chunk : r.chunks) {
      ASSERT_TRUE(chunk.symbol.has_value());
      EXPECT_THAT(*chunk.symbol, testing::StartsWith("n.js::f"));
      EXPECT_LE(chunk.symbol.value().size(), want.size());
    }
    EXPECT_EQ(r.chunks.back().end_line, 2 * c.depth);
    const std::string logged = warnings.take();
    EXPECT_EQ(logged.find("file=n.js") != std::string::npos, c.warned) << logged;
  }
}

}  // namespace
}  // namespace orvane::parsing
