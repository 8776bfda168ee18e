/*
 * Formats numbers for display: digits in groups of three, and a running time as a clock.
 */
#include "core/base/format.h"

#include <cstdio>

namespace tarnwick::core {

std::string group_digits(std::int64_t n) {
  const bool negative = n < 0;
  // Work on the unsigned magnitude so the smallest int64 does not overflow.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits left from i are a multiple of three: in
    // "1234567", before i=1 (six left) and i=4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

std::string elapsed_clock(std::int64_t seconds) {
  const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
  char buf[32];
  // Hours appear only from 3600 seconds on (3723 gives "1:02:03"); below that the minutes are not
  // wrapped, so 750 gives "12:30".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace tarnwick::core
