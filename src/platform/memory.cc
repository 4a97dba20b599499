#include "platform/memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// jemalloc reads its settings from this symbol when it is the process's allocator; under any other
// allocator nothing reads it.
extern "C" {
__attribute__((visibility("default"))) const char* malloc_conf = orvane::platform::JEMALLOC_CONF;
}

namespace orvane::platform {

Allocator active_allocator() {
  // Each replacement exports its own control entry; glibc exports neither.
  static const Allocator active = [] {
    if (::dlsym(RTLD_DEFAULT, "mallctl") != nullptr) return Allocator::jemalloc;
    if (::dlsym(RTLD_DEFAULT, "mi_version") != nullptr) return Allocator::mimalloc;
    return Allocator::glibc;
  }();
  return active;
}

std::string_view allocator_name(Allocator a) {
  switch (a) {
    case Allocator::jemalloc:
      return "jemalloc";
    case Allocator::mimalloc:
      return "mimalloc";
    case Allocator::glibc:
      break;
  }
  return "glibc";
}

void release_free_memory() {
  if (active_allocator() != Allocator::glibc) return;
  // The resident size right after the last trim; runs come one at a time, the atomic only makes
  // a call from another thread safe.
  static std::atomic<std::size_t> after_last_trim{0};
  if (resident_bytes() <= after_last_trim.load() + TRIM_GROWTH_BYTES) return;
  ::malloc_trim(0);
  after_last_trim.store(resident_bytes());
}

void release_free_pages_now() {
  switch (active_allocator()) {
    case Allocator::jemalloc: {
      // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages, back to the system.
      using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
      static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
      if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
      return;
    }
    case Allocator::glibc:
      ::malloc_trim(0);
      return;
    case Allocator::mimalloc:
      return;
  }
}

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orvane::platform
