#pragma once
// The reader helper's confinement: resource limits for the whole process, a
// processor-time budget per file, and a system-call filter that leaves only
// what reading files needs. Called from the helper's one thread, in order:
// limit_process, then (after every library it needs is loaded) filter_calls.

#include <cstdint>
#include <string>

namespace tarnwick::reader {

// No core dumps, few descriptors, and at most `memory_mib` of memory: the
// address space in a normal build; under AddressSanitizer, which reserves
// terabytes of address space for itself, the live heap instead. Past the
// memory limit the process ends with kReaderExitMemory.
void limit_process(std::uint64_t memory_mib);

// Gives the next file `seconds` of processor time from now; past them the
// system ends the process with SIGXCPU.
void limit_cpu_for_next_file(std::uint32_t seconds);

// Installs the system-call filter. Returns an empty text when it is in force,
// else why not (no kernel support, no libseccomp in this build, ...); the
// helper then runs with its resource limits alone.
std::string filter_calls();

}  // namespace tarnwick::reader
