// The process's use of the C allocator: how many arenas it may keep, and giving free pages back.
//
// glibc gives each thread that meets contention an arena of its own (up to eight per core), and an
// arena keeps the pages of what was freed in it for its next allocations. An index run allocates
// and frees hundreds of megabytes across the I/O threads, the blocking pool and the data-parallel
// pool, so without a bound the service stays at its run's peak long after the run.
//
// Thread safety: `limit_allocator_arenas` must run before other threads start (first in `main`);
// `release_free_memory` may be called from any thread (it blocks while it walks the arenas).
#pragma once

#include <cstddef>

namespace orvane::platform {

// Arenas the allocator may create, unless the environment sets MALLOC_ARENA_MAX. Each thread keeps
// its own cache of small blocks, so few arenas cost little contention.
inline constexpr int ALLOCATOR_ARENAS = 2;

void limit_allocator_arenas();

// Returns the free pages of every arena to the system. Blocking.
void release_free_memory();

// The resident set size of the process in bytes (0 where it cannot be read).
std::size_t resident_bytes();

}  // namespace orvane::platform
