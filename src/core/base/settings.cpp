/*
 * Converts loosely typed JSON settings into whole numbers, truth values and texts, and assembles
 * them into one Settings value. to_whole_number holds the number rules that setting_int applies to
 * one key. WholeSetting runs setting_int at load time and keeps any Error to rethrow from value(),
 * so from_map can read every key without failing.
 */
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
    // Fractions are cut toward zero first, so 3.9 gives 3 and -3.9 gives -3. The 9.2e18 bound
    // keeps the cast below the int64 limit of about 9.22e18, and NaN or infinity fail as well.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) {
      throw Error(ErrorKind::kValueError, "number out of range: " + value.dump());
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // A text is stripped of product white space and may lose one leading '+': " +42 " becomes "42"
    // and then 42.
    std::string text = utf8::strip(value.get_ref<const std::string&>());
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    const char* end = digits.data() + digits.size();
    const bool sign_then_digits =
        !digits.empty() && (digits[0] != '-' || (digits.size() > 1 && digits[1] != '-'));
    // from_chars reads an optional '-' and digits. ptr must reach the end, so "4.5" or "12abc"
    // stop early and fail, as does an empty text.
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

WholeSetting::WholeSetting(const SettingsMap& settings, const char* key, std::int64_t fallback)
    : value_(fallback) {
  try {
    // On failure value_ keeps the fallback and the error is stored, so this constructor never
    // throws a conversion Error.
    value_ = setting_int(settings, key, fallback);
  } catch (const Error& e) {
    error_ = e;
  }
}

std::int64_t WholeSetting::value() const {
  if (error_) throw *error_;
  return value_;
}

namespace {

// A model-server text setting: null counts as missing, like an absent key.
std::string server_text(const SettingsMap& settings, const char* key, const std::string& fallback) {
  if (settings.is_object()) {
    auto it = settings.find(key);
    // setting_text alone would return the JSON text "null" for a null value; here a null takes the
    // fallback instead.
    if (it != settings.end() && it->is_null()) return fallback;
  }
  return setting_text(settings, key, fallback);
}

}  // namespace

Settings Settings::from_map(const SettingsMap& map) {
  // Only the two WholeSetting fields can hold a conversion error. The boolean reader returns a
  // result for every JSON type, and the text readers take a string as it is or otherwise its JSON
  // text.
  Settings s;
  s.passages = WholeSetting(map, "passages", 8);
  s.max_file_mb = WholeSetting(map, "max_file_mb", 40);
  s.dense_enabled = setting_bool(map, "dense_enabled", true);
  s.skip_hidden = setting_bool(map, "skip_hidden", true);
  s.ocr_scanned_pdfs = setting_bool(map, "ocr_scanned_pdfs", false);
  s.watch_folders = setting_bool(map, "watch_folders", true);
  s.answer_length = setting_text(map, "answer_length", "Standard");
  s.answer_backend = server_text(map, "answer_backend", "auto");
  s.ollama_url = server_text(map, "ollama_url", "");
  s.ollama_model = server_text(map, "ollama_model", "llama3.1:8b");
  s.openrouter_api_key = server_text(map, "openrouter_api_key", "");
  s.openrouter_model = server_text(map, "openrouter_model", "");
  s.embed_model = server_text(map, "embed_model", "nomic-embed-text");
  return s;
}

}  // namespace tarnwick::core
