// The process's C allocator: which one serves malloc, and giving free pages back after an index run.
//
// An index run allocates and frees hundreds of megabytes across the I/O threads, the blocking pool
// and the data-parallel pool. orvaned is linked with jemalloc (CMake's ORVANE_ALLOCATOR), set up by
// `JEMALLOC_CONF`: its background thread returns freed pages to the system within ten seconds of a
// run freeing them, so an idle service holds what it still uses and no run waits for the return. A
// build with the system allocator (sanitizer builds, ORVANE_ALLOCATOR=system) keeps glibc's default
// arenas, one per contending thread, and trims them after a run that left much free.
//
// Thread safety: every function may be called from any thread; `release_free_memory` blocks.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::platform {

enum class Allocator { glibc, jemalloc, mimalloc };

// The allocator that serves malloc in this process, linked or preloaded.
Allocator active_allocator();
std::string_view allocator_name(Allocator a);

// jemalloc's settings (its `malloc_conf`; the MALLOC_CONF environment variable overrides them):
// one background thread returns dirty pages within ten seconds of their freeing, straight to the
// system (no second, "muzzy" stage that would keep them mapped for another decay period). A one
// second decay gave the same idle size but returned and faulted in pages during every run, for
// some 40% more CPU in a full index. Four arenas in all, where jemalloc's default is four per CPU:
// small blocks come from each thread's own cache, so the threads hardly contend for them, and the
// fewer arenas keep fewer half-used pages once a run is over.
inline constexpr char JEMALLOC_CONF[] =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:10000,muzzy_decay_ms:0,narenas:4";

// Under glibc, growth of the resident size since the last trim above which `release_free_memory`
// trims. The arenas' own count of free bytes cannot tell: it keeps counting the pages a trim gave
// back. A run that changed nothing touches no new pages, and a trim walks every arena and costs a
// madvise per hole.
inline constexpr std::size_t TRIM_GROWTH_BYTES = std::size_t{64} << 20;

// Gives the free pages that an index run left behind back to the system where the allocator does
// not do it by itself: under glibc, trims every arena when the resident size grew by more than
// `TRIM_GROWTH_BYTES` since the last trim; under jemalloc (its background thread returns them) and
// mimalloc it does nothing. Blocking.
void release_free_memory();

// Gives back at once the pages that are free now, whatever the allocator's own schedule: a caller
// that frees a large structure piece by piece while it builds its replacement (a vector shard
// copied row by row into one block) calls it every so often, so the two are not both resident.
// Under jemalloc it purges every arena, under glibc it trims them; under mimalloc it does nothing.
// Blocking; costs a walk of the allocator's free pages.
void release_free_pages_now();

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages, where
// it offers them on request: a block of hundreds of megabytes written once from start to end (a
// vector shard's floats) then takes one first-touch fault per 2 MiB instead of one per 4 KiB. A
// hint only: nothing fails when the kernel declines.
void advise_huge_pages(void* data, std::size_t bytes);

// The resident set size of the process in bytes (0 where it cannot be read).
std::size_t resident_bytes();

}  // namespace orvane::platform
