// The in-memory vector index: one shard of L2-normalised f32 rows per repository, exact cosine
// search on the oneTBB pool, a memory cap that drops whole shards least recently used first, and
// the process's one index behind its asynchronous reader-writer lock with its changes and searches
// as tasks. Loading a shard from a repository database belongs to src/store (shard_loader.h).
//
// Public headers of src/vector: this one, vector_index.h and shared_index.h; other folders include
// this header only. score_kernel.h (the scoring loop) is internal.
//
// Thread safety: `VectorIndex` has no lock of its own (its owner keeps it behind a reader-writer
// lock; vector_index.h says which members need shared and which exclusive access); the tasks of
// shared_index.h may be called from any task at any time, the lock orders them.
#pragma once

#include "vector/shared_index.h"
#include "vector/vector_index.h"
