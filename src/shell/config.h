#pragma once
// The user's settings: fourteen keys with defaults, kept in settings.json in the
// support directory, except the OpenRouter key, which lives in the credential
// store. Values are not checked on load; each reader converts what it needs.
// Loading and saving are not synchronised: only the interface thread saves.

#include <array>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::shell {

using Settings = nlohmann::ordered_json;

// The fourteen keys and their defaults, in the order the map holds and writes them.
const Settings& default_config();

inline constexpr std::array<const char*, 3> kAnswerLengths = {"Short", "Standard", "Thorough"};

// What a load found beyond the settings themselves.
struct LoadReport {
  // The file could not be read and every setting is at its default; the file
  // was moved to `kept_as` (empty when it could not be moved).
  bool reset = false;
  std::filesystem::path kept_as;
};

// A new settings map: defaults, overlaid with the file's members for known keys,
// and the key from the credential store. Never fails: a broken file prints
// "[Config] Load failed: {e}", is moved aside to settings.json.bad (or
// settings.json.bad.2, ...) so that no later save overwrites it, and gives the
// defaults; `report`, when given, tells. Without `with_key` the credential
// store is left alone (commands that never use the key need not wait for the
// keyring) and the key is the one an older file may still hold, else empty.
Settings load_config(bool with_key = true, LoadReport* report = nullptr);

// Writes every member but the key to settings.json, atomically (a new file of
// mode 0600 renamed over the old one), and the key to the credential store.
// The store is only written when the key differs from what this process last
// loaded or saved (the person changed it: an empty key removes the entry) or
// when a key from an older file moves into an empty store: a store that could
// not be read at load time never loses its entry to the empty key the map
// then holds. A key from an older file stays in the file while no store can
// take it. Never fails: a failure prints "[Config] Save failed: {e}"; the two
// halves are attempted independently.
void save_config(const Settings& settings);

// The exact text of settings.json for a map (without the key).
std::string settings_file_text(const Settings& settings);

// While the agent server runs its standard output carries protocol messages
// only, so the load-failure line goes to standard error instead.
void send_config_messages_to_stderr(bool on);

}  // namespace tarnwick::shell
