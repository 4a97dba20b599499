// Embeddings: the Voyage AI client (batching, API-key rotation on HTTP 429, back-off while every
// key is rate-limited) and the content-addressed embedding cache on disk.
//
// Public headers of src/embedding: this one, voyage.h and cache.h; other folders include this
// header only.
//
// Thread safety: a `VoyageClient` is a shared handle whose members may be called from any task at
// once. The cache has no shared memory and no locks: any number of threads may use it, and every
// cache operation does blocking file work (call it on the blocking pool).
#pragma once

#include "embedding/cache.h"
#include "embedding/voyage.h"
