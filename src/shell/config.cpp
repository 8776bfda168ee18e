#include "shell/config.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/base/json.h"
#include "core/base/private_files.h"
#include "shell/credential_store.h"
#include "shell/paths.h"

namespace tarnwick::shell {
namespace {

bool g_messages_to_stderr = false;

constexpr const char* kKey = "openrouter_api_key";

#ifdef _WIN32
constexpr const char* kNewline = "\r\n";
#else
constexpr const char* kNewline = "\n";
#endif

void print_load_failure(const std::string& e) {
  (g_messages_to_stderr ? std::cerr : std::cout) << "[Config] Load failed: " << e << std::endl;
}

void print_save_failure(const std::string& e) {
  std::cout << "[Config] Save failed: " << e << std::endl;
}

// Reads the settings file's object; throws with a description on any failure.
Settings read_settings_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  Settings parsed = Settings::parse(buf.str());  // rejects invalid UTF-8 too
  if (!parsed.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
  return parsed;
}

// What this process knows of the key, so that a save writes the credential
// store only for a change the person made. Loading and saving happen on one
// thread (the interface thread), so no lock.
struct KeyMemory {
  unsigned generation = 0;            // of the credential store this is about
  std::optional<std::string> stored;  // the store's entry ("" for none), when known
  std::string in_map;                 // the map's key after the last load or save
  bool from_file = false;             // `in_map` came from an older settings file
};

KeyMemory& key_memory() {
  static KeyMemory memory;
  if (memory.generation != credential_store_generation()) {
    memory = KeyMemory{.generation = credential_store_generation()};
  }
  return memory;
}

std::string key_of(const Settings& settings) {
  const auto it = settings.find(kKey);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Loads the file's members over `settings`. A file that cannot be read or
// parsed is set aside and reported; the settings stay at their defaults.
void overlay_file(Settings& settings, LoadReport& report) {
  const auto path = settings_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  try {
    const Settings file = read_settings_file(path);
    for (auto& [key, value] : settings.items()) {
      auto it = file.find(key);
      if (it != file.end()) value = *it;
    }
  } catch (const std::exception& e) {
    settings = default_config();
    report.reset = true;
    report.kept_as = core::set_aside(path);
    print_load_failure(e.what());
  }
}

// The key's half of a save: writes the key to the credential store when it should be.
// Returns whether the key must stay in the file because no store took it.
bool save_key(const std::string& key) {
  KeyMemory& memory = key_memory();
  const bool changed = key != memory.in_map;
  const bool from_file = memory.from_file && !changed;
  memory.in_map = key;
  memory.from_file = from_file;
  if (!changed && key.empty()) return false;
  try {
    if (!changed) {
      // Unchanged: only a key from an older file moves, and only into an empty store.
      if (!from_file) return false;
      const bool store_empty =
          memory.stored ? memory.stored->empty() : !credential_store().exists();
      if (!store_empty) return false;
    }
    if (key.empty()) {
      credential_store().remove();
    } else {
      credential_store().set(key);
    }
    memory.stored = key;
    memory.from_file = false;
    return false;
  } catch (const std::exception& e) {
    print_save_failure(e.what());
    return from_file;
  }
}

std::string file_text(const Settings& settings, bool with_key) {
  Settings file = Settings::object();
  for (const auto& [key, value] : settings.items()) {
    if (with_key || key != kKey) file[key] = value;
  }
  return core::json::indented(file, kNewline);
}

}  // namespace

const Settings& default_config() {
  static const Settings defaults = [] {
    Settings d = Settings::object();
    d["appearance"] = "system";
    d["passages"] = 8;
    d["dense_enabled"] = true;
    d["embed_model"] = "nomic-embed-text";
    d["answer_backend"] = "auto";
    d["ollama_url"] = "http://127.0.0.1:11434";
    d["ollama_model"] = "llama3.1:8b";
    d["openrouter_api_key"] = "";
    d["openrouter_model"] = "anthropic/claude-haiku-4.5";
    d["answer_length"] = "Standard";
    d["max_file_mb"] = 40;
    d["skip_hidden"] = true;
    d["watch_on_launch"] = true;
    d["ocr_scanned_pdfs"] = false;
    d["watch_folders"] = true;
    return d;
  }();
  return defaults;
}

void send_config_messages_to_stderr(bool on) { g_messages_to_stderr = on; }

Settings load_config(bool with_key, LoadReport* report) {
  Settings settings = default_config();
  LoadReport found;
  overlay_file(settings, found);
  if (report) *report = found;
  KeyMemory& memory = key_memory();
  memory.in_map = key_of(settings);
  memory.from_file = !memory.in_map.empty();
  memory.stored.reset();
  if (!with_key) return settings;
  try {
    const auto key = credential_store().get();
    memory.stored = key.value_or("");
    if (key) {
      settings[kKey] = *key;
      memory.in_map = *key;
      memory.from_file = false;
    }
  } catch (const std::exception& e) {
    print_load_failure(e.what());
  }
  return settings;
}

std::string settings_file_text(const Settings& settings) { return file_text(settings, false); }

void save_config(const Settings& settings) {
  const bool keep_key_in_file = save_key(key_of(settings));
  try {
    ensure_dirs();
    core::write_file_atomically(settings_path(), file_text(settings, keep_key_in_file));
  } catch (const std::exception& e) {
    print_save_failure(e.what());
  }
}

}  // namespace tarnwick::shell
