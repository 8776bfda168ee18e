#pragma once
// The user's settings: fourteen keys with defaults, kept in settings.json in the
// support directory, except the OpenRouter key, which lives in the credential
// store. Values are not checked on load; each reader converts what it needs.
// Loading and saving are not synchronised: only the interface thread saves.

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::shell {

using Settings = nlohmann::ordered_json;

// The fourteen keys and their defaults, in the order the map holds and writes them.
const Settings& DEFAULT_CONFIG();

inline constexpr std::array<const char*, 3> ANSWER_LENGTHS = {"Short", "Standard", "Thorough"};

// A new settings map: defaults, overlaid with the file's members for known keys,
// and the key from the credential store. Never fails: a broken file prints
// "[Config] Load failed: {e}" and gives the defaults. Without `with_key` the
// credential store is left alone (a round trip to the keyring that commands
// which never use the key need not wait for) and the key stays empty.
Settings load_config(bool with_key = true);

// Writes every member but the key to settings.json and the key to the
// credential store (empty removes the entry). Never fails: a failure prints
// "[Config] Save failed: {e}"; the two halves are attempted independently.
void save_config(const Settings& settings);

// The exact text of settings.json for a map (without the key).
std::string settings_file_text(const Settings& settings);

// While the agent server runs its standard output carries protocol messages
// only, so the load-failure line goes to standard error instead.
void send_config_messages_to_stderr(bool on);

}  // namespace tarnwick::shell
