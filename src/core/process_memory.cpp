#include "core/process_memory.h"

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
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(192 * 1024);
  std::free(probe);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t begin = (before + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = after & ~(kLargePage - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarnwick::core
