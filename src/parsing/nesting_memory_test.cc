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
  std::size_t min_symbols;  // at least this many definitions must be found (the depth, where the
                            // language's extractor records the nested definitions)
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

TEST(NestingMemory, DeeplyNestedDefinitionsCostMemoryLinearInTheSource) {
  const NestingCase cases[] = {
      {"n.js", "", "function f(){g();\n", "}\n", "", kDepth},
      {"n.ts", "", "function f(){g();\n", "}\n", "", kDepth},
      {"n.rs", "", "fn f(){g();\n", "}\n", "", kDepth},
      {"n.cc", "", "struct S{void f(){g();}\n", "};\n", "", kDepth},
      {"n.c", "", "struct S{int x;\n", "};\n", "", kDepth},
      {"n.java", "", "class A{void f(){g();}\n", "}\n", "", kDepth},
      {"n.cs", "", "class A{void F(){G();}\n", "}\n", "", kDepth},
      {"n.php", "<?php\n", "function f(){g();\n", "}\n", "", kDepth},
      {"n.rb", "", "def f\ng()\n", "end\n", "", kDepth},
      {"n.swift", "", "func f(){g()\n", "}\n", "", kDepth},
      {"n.kt", "", "fun f(){g()\n", "}\n", "", kDepth},
      {"n.dart", "", "void f(){g();\n", "}\n", "", 1},  // local functions are not symbols
      {"n.lua", "", "function f() g()\n", "end\n", "", kDepth},
      {"n.luau", "", "function f() g()\n", "end\n", "", kDepth},
      {"n.m", "", "@interface A\n@end\n", "", "", 1},
      {"n.pas", "program p;\n", "procedure f;\n", "begin g(); end;\n", "begin end.\n", kDepth},
      {"n.go", "package p\n", "type T struct{ x struct{\n", "}}\n", "", 1},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    const std::string source = nested_source(c, kDepth);
    ParseResult result;
    const std::size_t peak = bytes_during([&] { result = parse_file(c.file, source); });
    EXPECT_GE(result.symbols.size(), c.min_symbols);
    EXPECT_LE(peak, kMaxBytesPerSourceByte * source.size())
        << peak / source.size() << " bytes per source byte";
  }
}

// The innermost symbol's fqn still spells out every level, read when asked.
TEST(NestingMemory, DeepFqnsAndParentsAreSpelledOutOnDemand) {
  const NestingCase js{"n.js", "", "function f(){g();\n", "}\n", "", 0};
  const std::string source = nested_source(js, kDepth);
  const ParseResult r = parse_file("n.js", source);
  ASSERT_EQ(r.symbols.size(), kDepth);
  ASSERT_EQ(r.edges.size(), kDepth);
  std::string want = "n.js";
  for (std::size_t i = 0; i < kDepth; ++i) want += "::f";
  EXPECT_EQ(symbol_fqn(r.symbols.back()), want);
  EXPECT_EQ(r.symbols.back().scope.size(), kDepth - 1);
  EXPECT_EQ(r.symbols.back().parent, std::optional<std::string>(want.substr(0, want.size() - 3)));
  EXPECT_EQ(symbol_fqn(r.edges.back().from), want);
  EXPECT_EQ(r.edges.back().line, kDepth);
  ASSERT_FALSE(r.chunks.empty());
  for (const Chunk& chunk : r.chunks) {
    ASSERT_TRUE(chunk.symbol.has_value());
    EXPECT_THAT(*chunk.symbol, testing::StartsWith("n.js::f"));
  }
}

}  // namespace
}  // namespace orvane::parsing
