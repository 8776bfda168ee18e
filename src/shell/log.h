#pragma once
// The debug log: "[HH:MM:SS.mmm] message" lines appended to debug.log in the
// support directory, emptied once it passes kMaxLogBytes. Every call opens,
// appends and closes, so threads and processes may log at once; failures are
// swallowed without a trace.

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::shell {

inline constexpr std::uintmax_t kMaxLogBytes = 2'000'000;

void log(const std::string& message);

// The local wall-clock stamp "HH:MM:SS.mmm" of a moment, milliseconds cut.
std::string log_time(std::chrono::system_clock::time_point when);

}  // namespace tarnwick::shell
