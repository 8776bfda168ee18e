/*
 * Keeps a Library's settings in step with settings.json. Construction installs the credential
 * store as the key source and loads once. refresh compares a stat stamp of the file with the stamp
 * from the last load and reloads on any difference, under a mutex so that callers on different
 * threads neither compare nor load at once.
 */
#include "mcp/settings_follower.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

#include "shell/config.h"
#include "shell/credential_store.h"
#include "shell/paths.h"

namespace tarnwick::mcp {

bool CredentialKeySource::saved() const {
  try {
    return shell::credential_store().exists();
  } catch (const std::exception&) {
    return false;
  }
}

std::string CredentialKeySource::key() const {
  // Any std::exception from the store becomes an empty key, the same as a store with nothing
  // saved.
  try {
    return shell::credential_store().get().value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

bool SettingsFollower::Stamp::operator==(const Stamp& other) const {
  return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
         size == other.size && inode == other.inode && device == other.device;
}

SettingsFollower::SettingsFollower(core::Library& library) : library_(library) {
  library_.set_key_source(std::make_shared<CredentialKeySource>());
  load();
}

std::optional<SettingsFollower::Stamp> SettingsFollower::current_stamp() {
  struct stat st {};
  // A missing file gives nothing, which differs from every real stamp, so its vanishing or
  // appearing triggers a load.
  if (::stat(shell::settings_path().c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim, st.st_size, st.st_ino, st.st_dev};
}

void SettingsFollower::load() {
  // The stamp is taken first: a save that lands during the load is seen by
  // the next refresh.
  stamp_ = current_stamp();
  library_.update_config(shell::load_config(false));
}

void SettingsFollower::refresh() {
  const std::lock_guard lock(mutex_);
  // Two absent stamps compare equal, so a file that stays missing is not reloaded on every call.
  if (current_stamp() != stamp_) load();
}

ToolTable SettingsFollower::wrap(ToolTable tools) {
  for (Tool& tool : tools) {
    tool.handler = [this, inner = std::move(tool.handler)](const Json& arguments) {
      refresh();
      return inner(arguments);
    };
  }
  return tools;
}

}  // namespace tarnwick::mcp
