#include "core/base/settings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/error.h"
#include "core/base/utf8.h"

namespace tarnwick::core {

std::int64_t to_whole_number(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Error(ErrorKind::kValueError, "number out of range: " + value.dump());
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) {
      throw Error(ErrorKind::kValueError, "number out of range: " + value.dump());
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string text = utf8::strip(value.get_ref<const std::string&>());
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    const char* end = digits.data() + digits.size();
    const bool sign_then_digits =
        !digits.empty() && (digits[0] != '-' || (digits.size() > 1 && digits[1] != '-'));
    auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    if (!sign_then_digits || ec != std::errc() || ptr != end) {
      throw Error(ErrorKind::kValueError, "not a whole number: " + value.dump());
    }
    return n;
  }
  throw Error(ErrorKind::kTypeError, "not a whole number: " + value.dump());
}

std::int64_t setting_int(const SettingsMap& settings, const char* key, std::int64_t fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  return to_whole_number(*it);
}

bool setting_bool(const SettingsMap& settings, const char* key, bool fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  const auto& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // empty() is false for every string, so texts are checked by their length.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // texts, arrays and objects: true when non-empty
}

std::string setting_text(const SettingsMap& settings, const char* key,
                         const std::string& fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace tarnwick::core
