// tree-sitter-swift's external scanner allocates its state with calloc(0, size) and then writes
// that state: a write past a zero-byte block. The package's scanner is compiled here unchanged, but
// with a calloc that always allocates at least one element.
#include <stdlib.h>

static void* orvane_swift_scanner_calloc(size_t count, size_t size) {
  return calloc(count == 0 ? 1 : count, size);
}

#define calloc orvane_swift_scanner_calloc
#include "scanner.c"
#undef calloc
