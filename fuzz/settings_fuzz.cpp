// Loading settings.json from arbitrary bytes, then every reading of the map the
// engine does without reaching a model service, and the saved form.
#include <cstdlib>
#include <iostream>

#include "core/answer/answer.h"
#include "core/base/error.h"
#include "core/library/library.h"
#include "core/base/settings.h"
#include "fuzz_support.h"
#include "shell/config.h"
#include "shell/paths.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The support folder and the credential store must be private to the run:
  // no session bus, so the store reports itself unavailable at once.
  ::setenv("HOME", fuzz::scratch().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", fuzz::scratch().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("APPDATA");
  shell::ensure_dirs();
  std::cout.setstate(std::ios::failbit);  // the "[Config] Load failed" lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static core::Library* library = new core::Library(fuzz::scratch() / "library.sqlite3");
  {
    std::ofstream out(shell::settings_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const shell::Settings settings = shell::load_config();
  fuzz::require(settings.is_object() && settings.size() == shell::default_config().size());
  const std::string text = shell::settings_file_text(settings);
  fuzz::require(core::utf8::valid(text));
  // The saved form reads back to the same map.
  {
    std::ofstream out(shell::settings_path(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  fuzz::require(shell::load_config() == settings);

  library->update_config(settings);
  try {
    library->max_bytes();
  } catch (const core::Error&) {
  }
  try {
    core::setting_int(settings, "passages", 8);
  } catch (const core::Error&) {
  }
  core::setting_bool(settings, "skip_hidden", true);
  core::setting_bool(settings, "dense_enabled", true);
  core::length_rule(core::setting_text(settings, "answer_length", "Standard"));
  for (const auto& [key, value] : settings.items()) core::setting_text(settings, key.c_str(), "");
  return 0;
}
