#include "core/format.h"

namespace tarnwick::core {

std::string group_digits(std::int64_t n) {
  const bool negative = n < 0;
  // Work on the unsigned magnitude so the smallest int64 does not overflow.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

}  // namespace tarnwick::core
