#pragma once
// Reading values out of the settings map. The map is loaded without type
// checks, so every reader converts what it needs here, leniently and the same
// way everywhere: a whole number may arrive as a number, a fraction (cut toward
// zero), a boolean or a text holding a whole number with white space around it.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace tarnwick::core
