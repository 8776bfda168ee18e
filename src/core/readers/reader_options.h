#pragma once
// How the reader pool starts and limits its helper processes
// (reader_pool.h); the pool hands the same options to each helper it starts
// (reader_process.h). A plain value.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tarnwick::core {

struct ReaderOptions {
  // The helper program; empty means `tarnwick-reader` in the run-time folder
  // (core/base/runtime_files.h).
  std::filesystem::path program;
  // The most memory a helper may use: its address space, or its heap under
  // AddressSanitizer, whose shadow memory takes terabytes of address space.
  std::uint64_t memory_mib = 2048;
  // Processor time allowed for one file: a base plus some per MiB of file.
  std::uint32_t cpu_seconds = 120;
  std::uint32_t cpu_seconds_per_mib = 30;
  // How long a helper may go without answering and without using any
  // processor time before it is taken for stuck.
  std::chrono::milliseconds quiet_limit{30'000};
  // Lets the helper act out failures on marker files (tests only; honoured by
  // helpers built with the tests).
  bool test_faults = false;
};

}  // namespace tarnwick::core
