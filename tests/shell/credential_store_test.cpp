/*
 * Checks the system credential store: with no usable session bus, get and set throw
 * CredentialError within a second instead of hanging, and where a Secret Service answers, a value
 * survives set, replace and remove. EnvGuard puts back the environment variables the tests change.
 */
#include "shell/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace tarnwick::shell {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // A null getenv means the variable was unset, leaving old_ empty so the destructor unsets it
    // again.
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CredentialStoreTest, WithoutSessionBusFailsAtOnce) {
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS");
  EnvGuard runtime("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no bus address and a runtime directory that does not exist, no session bus can be found.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  auto store = make_system_credential_store();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(store->get(), CredentialError);
  EXPECT_THROW(store->set("k"), CredentialError);
  // The one-second bound is what separates failing at once from waiting on a bus timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(CredentialStoreTest, DisabledBusFailsAtOnce) {
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS");
  // An address with the disabled: transport gives a bus that cannot be used.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto store = make_system_credential_store();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(store->get(), CredentialError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Runs against the real Secret Service when the test environment provides one
// (the test script starts a private bus with an unlocked keyring).
TEST(CredentialStoreTest, RealSecretServiceRoundTrip) {
  auto store = make_system_credential_store();
  try {
    // Removing first clears any entry left by an earlier run and also probes for a store; a
    // CredentialError skips the test.
    store->remove();
  } catch (const CredentialError& e) {
    GTEST_SKIP() << "no Secret Service here: " << e.what();
  }
  EXPECT_FALSE(store->get().has_value());
  // Non-ASCII bytes in the secret must come back unchanged.
  store->set("sk-or-v1-\xC3\xA9xample");
  EXPECT_EQ(store->get(), "sk-or-v1-\xC3\xA9xample");
  store->set("second");
  EXPECT_EQ(store->get(), "second");
  store->remove();
  EXPECT_FALSE(store->get().has_value());
  // Removing an entry that is already gone must not throw.
  EXPECT_NO_THROW(store->remove());
}

}  // namespace
}  // namespace tarnwick::shell
