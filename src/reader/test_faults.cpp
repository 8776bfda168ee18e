/*
 * When built with TWKD_READER_TEST_FAULTS, this reads the first bytes of a file. If they begin
 * with the marker, the process acts out the named fault: a default-action SIGSEGV, an endless
 * sleep, an endless busy loop or unbounded allocation. Without the macro the function does
 * nothing.
 */
#include "reader/test_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace tarnwick::reader {

#ifndef TWKD_READER_TEST_FAULTS

void act_out_test_fault(const std::filesystem::path&) {}

#else

namespace {

constexpr std::string_view kMarker = "TWKD-READER-TEST ";
constexpr std::size_t kBlock = 1024 * 1024;

// Returns at most the first 64 bytes, or an empty string when the file cannot be opened or read.
std::string head_of(const std::filesystem::path& path) {
  std::string head(64, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

}  // namespace

void act_out_test_fault(const std::filesystem::path& path) {
  const std::string head = head_of(path);
  if (!std::string_view(head).starts_with(kMarker)) return;
  const std::string_view fault = std::string_view(head).substr(kMarker.size());
  // Names match by prefix, so trailing text is ignored; an unknown name returns normally.
  if (fault.starts_with("crash")) {
    // The default action, whatever a sanitizer installed.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  } else if (fault.starts_with("hang")) {
    for (;;) ::sleep(3600);
  } else if (fault.starts_with("spin")) {
    // The volatile store gives the loop a side effect, so the compiler cannot drop it.
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  } else if (fault.starts_with("allocate")) {
    std::vector<char*> held;
    for (;;) {
      char* block = new char[kBlock];
      // Writing every byte forces the memory to be committed, not merely reserved.
      std::memset(block, 1, kBlock);
      held.push_back(block);
    }
  }
}

#endif

}  // namespace tarnwick::reader
