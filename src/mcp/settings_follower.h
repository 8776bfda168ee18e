#pragma once
// A running agent server keeps to the settings the window saves: before each
// tool call it reads settings.json again when the file changed, so that
// turning answers off, or another model, takes effect without a restart. The
// OpenRouter key stays in the credential store and is read only when an answer
// is about to go to OpenRouter. `refresh` may be called from any thread (the
// server's thread before each tool call, and the thread that follows the
// watch setting while the server is idle).

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "core/library/library.h"
#include "core/models/llm.h"
#include "mcp/protocol.h"

namespace tarnwick::mcp {

// The OpenRouter key as the credential store holds it now. A store that
// cannot be reached counts as holding no key.
class CredentialKeySource : public core::KeySource {
 public:
  bool saved() const override;
  std::string key() const override;
};

class SettingsFollower {
 public:
  // Loads the settings (without the key) into `library`, which outlives this,
  // and makes the credential store its key source.
  explicit SettingsFollower(core::Library& library);

  // Loads the settings again when settings.json changed since the last load
  // (its modification time, size or identity), appeared or vanished.
  void refresh();

  // `tools`, each handler calling `refresh` first. This object must outlive them.
  ToolTable wrap(ToolTable tools);

 private:
  struct Stamp {
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
    dev_t device = 0;
    bool operator==(const Stamp& other) const;
  };
  static std::optional<Stamp> current_stamp();
  void load();

  core::Library& library_;
  std::mutex mutex_;
  std::optional<Stamp> stamp_;  // guarded by mutex_
};

}  // namespace tarnwick::mcp
