#include "core/base/process_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace tarnwick::core {

void return_freed_memory_promptly() {
  // Fixed thresholds also stop the library from raising them on its own as
  // large blocks are freed, which is what lets the retained memory grow.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void give_back_freed_memory() { malloc_trim(0); }

void use_large_pages_for_the_heap(std::size_t bytes) {
  constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
  // Every block comes from the heap, which grows by `bytes` at once and keeps
  // it when blocks are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes / 2));
  mallopt(M_TOP_PAD, static_cast<int>(bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
  // A block larger than what is left at the heap's top (below the size that
  // comes from the system directly) makes it grow now.
  constexpr std::uintptr_t kProbe = 192 * 1024;
  void* volatile probe = std::malloc(kProbe);
  // Freed, the probe goes back to the heap's top, where the next blocks go.
  const auto next = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // Below the first 2 MiB boundary the system can only give small pages (the
  // heap starts mid-way), and that is where the blocks of a query would land
  // (300-500 faults for a query of three words): a block that is never used
  // takes that stretch, as address space only. Growing the heap for the probe
  // also wrote the header of the free space above it, which maps a small page
  // just past the probe: a 2 MiB stretch holding that page can no longer get a
  // large one, so the stretch skipped reaches past it.
  const std::uintptr_t touched = next + kProbe + 4096;
  const std::uintptr_t begin = (touched + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = after & ~(kLargePage - 1);
  if (begin >= end) return;
  [[maybe_unused]] static void* volatile skipped = nullptr;  // kept: nothing else may land there
  if (begin - next > 64) skipped = std::malloc(begin - next - 32);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarnwick::core
