#include "core/process_memory.h"

#include <malloc.h>

namespace tarnwick::core {

void return_freed_memory_promptly() {
  // Fixed thresholds also stop the library from raising them on its own as
  // large blocks are freed, which is what lets the retained memory grow.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace tarnwick::core
