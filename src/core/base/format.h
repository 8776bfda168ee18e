#pragma once
// Small text forms for numbers shown to people.

#include <cstdint>
#include <string>

namespace tarnwick::core {

// The number with a comma between groups of three digits, counted from the
// right: 1234567 -> "1,234,567", 999 -> "999", -1234 -> "-1,234".
std::string group_digits(std::int64_t n);

// A running time as a clock: "0:07", "12:30", "1:02:03" (negative counts as 0).
std::string elapsed_clock(std::int64_t seconds);

}  // namespace tarnwick::core
