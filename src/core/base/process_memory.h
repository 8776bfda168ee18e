#pragma once
// Process-wide allocator settings for the programs that run a scan.

#include <cstddef>

namespace tarnwick::core {

// A scan reads files on several threads and hands what they read to the one
// thread that stores it, so blocks are freed on another thread than the one
// that allocated them. The C library then keeps large freed regions per
// thread for reuse, and the process's memory grows well past what it holds.
// This makes large blocks come from and go back to the system directly and
// lets freed memory at the top of a heap return early. Call once, first thing
// in main.
void return_freed_memory_promptly();

// Gives the pages of freed blocks back to the system, also those between
// blocks still in use, which trimming the top of a heap cannot reach. For after
// dropping the tens of megabytes one large document takes, which otherwise
// stay with the process as scattered small blocks. Takes a few milliseconds.
void give_back_freed_memory();

// For a short-lived command: the first use of each 4 KiB page of memory costs a
// page fault (12-25 us on a virtual machine), and one query touches hundreds.
// Grows the heap by `bytes` at once and asks the system to back it with 2 MiB
// pages, one fault each, where it can. Call first thing in main instead of
// return_freed_memory_promptly.
void use_large_pages_for_the_heap(std::size_t bytes);

}  // namespace tarnwick::core
