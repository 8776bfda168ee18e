#pragma once
// A test-only reading mode of the helper: given a file that begins with
// "TWKD-READER-TEST " and a fault's name, the helper acts the fault out
// instead of reading it, so that tests can prove what the scan does when a
// reader crashes ("crash"), sleeps without answering ("hang"), computes
// without end ("spin") or allocates without bound ("allocate"). Helpers built
// without the tests ignore it; the pool turns it on only when asked.

#include <filesystem>

namespace tarnwick::reader {

// Acts out the fault the file names, if any (most never return); otherwise
// returns at once.
void act_out_test_fault(const std::filesystem::path& path);

}  // namespace tarnwick::reader
