#pragma once
// Reading values out of the settings map. The map is loaded without type
// checks, so every reader converts what it needs here, leniently and the same
// way everywhere: a whole number may arrive as a number, a fraction (cut toward
// zero), a boolean or a text holding a whole number with white space around it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace tarnwick::core {

using SettingsMap = nlohmann::ordered_json;

// The whole number a JSON value stands for. Throws Error("ValueError") for a
// text that holds no whole number and Error("TypeError") for null, arrays and
// objects.
std::int64_t to_whole_number(const nlohmann::ordered_json& value);

// The setting `key` as a whole number, or `fallback` when the map lacks it.
// Throws as to_whole_number for a value that cannot be converted.
std::int64_t setting_int(const SettingsMap& settings, const char* key, std::int64_t fallback);

// The setting `key` as true/false by JSON truthiness, or `fallback` when absent.
bool setting_bool(const SettingsMap& settings, const char* key, bool fallback);

// The setting `key` as text (a non-text value as its JSON text), or `fallback`.
std::string setting_text(const SettingsMap& settings, const char* key, const std::string& fallback);

// A whole-number setting converted once: its value, or the error converting
// the map's value gave, raised where the engine uses the setting (so a bad
// value fails the operation that needs it, not the loading of the others).
class WholeSetting {
 public:
  WholeSetting(std::int64_t value) : value_(value) {}  // NOLINT: a default reads as its value
  // Reads `key` of `settings` as setting_int does, keeping a conversion error.
  WholeSetting(const SettingsMap& settings, const char* key, std::int64_t fallback);

  // The value. Throws the conversion's Error(kValueError/kTypeError).
  std::int64_t value() const;

 private:
  std::int64_t value_ = 0;
  std::optional<Error> error_;
};

// Every setting the engine reads, with its default, converted once from the
// settings map at the edge (the file keeps its JSON form, which stays the map
// the window edits and saves). A plain value: copy it freely between threads.
struct Settings {
  // Passages an answer draws on.
  WholeSetting passages{8};
  // The size limit of a file to read, in MiB (0 or less: nothing is read).
  WholeSetting max_file_mb{40};
  bool dense_enabled = true;
  bool skip_hidden = true;
  bool ocr_scanned_pdfs = false;
  bool watch_folders = true;
  std::string answer_length = "Standard";
  // The model-server settings; an absent or null value takes the default.
  std::string answer_backend = "auto";
  std::string ollama_url;  // empty: the local server's usual address
  std::string ollama_model = "llama3.1:8b";
  std::string openrouter_api_key;
  std::string openrouter_model;  // empty: the backend's own default
  std::string embed_model = "nomic-embed-text";

  // The settings `map` holds, each converted by the lenient rules above; keys
  // it lacks (or any map that is not an object) take the defaults. Never
  // throws: a whole number that cannot be converted keeps its error.
  static Settings from_map(const SettingsMap& map);
};

}  // namespace tarnwick::core
