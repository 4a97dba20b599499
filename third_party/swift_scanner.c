// tree-sitter-swift's external scanner, with two faults mended:
// - It allocates its state with calloc(0, size) and then writes that state: a write past a
//   zero-byte block. Here calloc always allocates at least one element.
// - It tests `suppressing_symbols & 1 << suppressor` for suppressor 0 to 32: `1` is an int, so
//   shifts of 31 and 32 are undefined (and 32 tests bit 0 on x86); every `try!` reaches it. The copy
//   included below (written by third_party/CMakeLists.txt from the package's scanner.c) shifts a
//   64-bit one instead; nothing else in it differs from the package's file.
#include <stdlib.h>

static void* orvane_swift_scanner_calloc(size_t count, size_t size) {
  return calloc(count == 0 ? 1 : count, size);
}

#define calloc orvane_swift_scanner_calloc
#include "swift_scanner_fixed.c"
#undef calloc
