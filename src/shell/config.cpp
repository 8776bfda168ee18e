#include "shell/config.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "core/json.h"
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

}  // namespace

const Settings& DEFAULT_CONFIG() {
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
    d["watch_folders"] = true;
    return d;
  }();
  return defaults;
}

void send_config_messages_to_stderr(bool on) { g_messages_to_stderr = on; }

Settings load_config(bool with_key) {
  Settings settings = DEFAULT_CONFIG();
  const auto path = SETTINGS_PATH();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      const Settings file = read_settings_file(path);
      for (auto& [key, value] : settings.items()) {
        auto it = file.find(key);
        if (it != file.end()) value = *it;
      }
    } catch (const std::exception& e) {
      settings = DEFAULT_CONFIG();
      print_load_failure(e.what());
    }
  }
  if (!with_key) return settings;
  try {
    if (auto key = credential_store().get()) settings[kKey] = *key;
  } catch (const std::exception& e) {
    print_load_failure(e.what());
  }
  return settings;
}

std::string settings_file_text(const Settings& settings) {
  Settings file = Settings::object();
  for (const auto& [key, value] : settings.items()) {
    if (key != kKey) file[key] = value;
  }
  return core::json::indented(file, kNewline);
}

void save_config(const Settings& settings) {
  try {
    ensure_dirs();
    const auto path = SETTINGS_PATH();
    const std::string text = settings_file_text(settings);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
  } catch (const std::exception& e) {
    print_save_failure(e.what());
  }
  try {
    std::string key;
    if (auto it = settings.find(kKey); it != settings.end() && it->is_string()) {
      key = it->get<std::string>();
    }
    if (key.empty()) {
      credential_store().remove();
    } else {
      credential_store().set(key);
    }
  } catch (const std::exception& e) {
    print_save_failure(e.what());
  }
}

}  // namespace tarnwick::shell
