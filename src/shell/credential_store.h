#pragma once
// CredentialStore: where the OpenRouter key lives, outside settings.json. The
// interface lets tests use an in-memory store; the system store is the Secret
// Service through libsecret. Implementations are used from one thread at a time.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwick::shell {

// Raised when the store cannot be reached or refuses an operation. The message
// never contains the secret.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The program's entry, or nullopt when there is none. Throws CredentialError.
  virtual std::optional<std::string> get() = 0;
  // Replaces the program's entry. Throws CredentialError.
  virtual void set(const std::string& secret) = 0;
  // Removes the program's entry; removing a missing entry is fine. Throws CredentialError.
  virtual void remove() = 0;
  // Whether the program's entry exists, without reading (or unlocking) the
  // secret itself. Throws CredentialError.
  virtual bool exists() { return get().has_value(); }
};

class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> get() override { return value_; }
  void set(const std::string& secret) override { value_ = secret; }
  void remove() override { value_.reset(); }

 private:
  std::optional<std::string> value_;
};

// The operating system's store (Secret Service on Linux). When no session bus
// or no Secret Service is running, every call throws at once: it never starts
// a bus or a keyring daemon and never waits more than about a second.
std::unique_ptr<CredentialStore> make_system_credential_store();

// The store `load_config` and `save_config` use; the system store unless a
// test replaced it. Not thread-safe: set it before the front end starts.
CredentialStore& credential_store();
void set_credential_store(std::unique_ptr<CredentialStore> store);
// Counts the stores installed by set_credential_store, so that what the
// settings remember about the store's content is forgotten with the store.
unsigned credential_store_generation();

}  // namespace tarnwick::shell
