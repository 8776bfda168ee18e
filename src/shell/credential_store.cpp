/*
 * Implements the Secret Service credential store over a libsecret library opened at run time, and
 * keeps the process-wide current store with its generation counter. Every GLib and libsecret call
 * goes through a keyring:: wrapper resolved from one shared library handle; a failed load throws
 * CredentialError through unavailable. Each store operation first runs require_service, which
 * checks for a session bus and an owner of the Secret Service name without starting either. It
 * then makes one synchronous libsecret call matched on the schema's "account" attribute.
 * credential_store creates the system store on first use unless set_credential_store installed
 * one, and each installation raises the generation.
 */
#include "shell/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/lazy_library.h"

namespace tarnwick::shell {
namespace {

// libsecret and the GLib libraries it brings are opened only when the key is
// wanted (its functions find GLib's through it).
namespace keyring {

// One handle shared by every wrapper below, created on the first call.
tarnwick::core::LazyLibrary& library() {
  static tarnwick::core::LazyLibrary secret("libsecret-1.so.0");
  return secret;
}
[[noreturn]] void unavailable(const std::string& why) {
  throw CredentialError("the keyring library could not be loaded: " + why);
}
// Each line provides a keyring:: function of that name, taken from library(), with unavailable
// handling a failed load.
TWKD_LAZY_FUNCTION(library(), unavailable, g_bus_get_sync)
TWKD_LAZY_FUNCTION(library(), unavailable, g_dbus_connection_call_sync)
TWKD_LAZY_FUNCTION(library(), unavailable, g_error_free)
TWKD_LAZY_FUNCTION(library(), unavailable, g_list_free_full)
TWKD_LAZY_FUNCTION(library(), unavailable, g_object_unref)
TWKD_LAZY_FUNCTION(library(), unavailable, g_variant_get)
TWKD_LAZY_FUNCTION(library(), unavailable, g_variant_new)
TWKD_LAZY_FUNCTION(library(), unavailable, g_variant_unref)
TWKD_LAZY_FUNCTION(library(), unavailable, secret_password_clear_sync)
TWKD_LAZY_FUNCTION(library(), unavailable, secret_password_free)
TWKD_LAZY_FUNCTION(library(), unavailable, secret_password_lookup_sync)
TWKD_LAZY_FUNCTION(library(), unavailable, secret_password_search_sync)
TWKD_LAZY_FUNCTION(library(), unavailable, secret_password_store_sync)

}  // namespace keyring

// One string attribute, "account"; the entry with a null name ends the attribute list, and flags
// NONE make lookups match the schema name as well.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.tarnwick.documents.OpenRouterKey",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kAccount = "openrouter_api_key";
constexpr const char* kLabel = "Tarnwick Documents OpenRouter key";

void unref_object(gpointer object) { keyring::g_object_unref(object); }

// Takes ownership of the error: it frees it and returns its message, or "unknown error" when a
// call failed without setting one.
std::string take_error(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) keyring::g_error_free(error);
  return message;
}

// True when a session bus exists and the Secret Service name has an owner.
// Checked before every libsecret call so that libsecret never autolaunches a
// bus (which would wait seconds under X) or activates a keyring daemon.
void require_service() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A bus counts as present when an address is set, or when the runtime directory holds a "bus"
  // socket; in the example XDG_RUNTIME_DIR=/run/user/1000, the check is for /run/user/1000/bus.
  const bool have_bus = (address && *address) ||
                        (runtime && *runtime &&
                         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
  if (!have_bus) throw CredentialError("no session bus, so no Secret Service");
  GError* error = nullptr;
  GDBusConnection* bus = keyring::g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) throw CredentialError("session bus unavailable: " + take_error(error));
  // NO_AUTO_START and the 1000 ms timeout keep this check from activating a service or waiting
  // longer than about a second.
  GVariant* reply = keyring::g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", keyring::g_variant_new("(s)", "org.freedesktop.secrets"), reinterpret_cast<const GVariantType*>("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  // The connection is released before the reply is checked, so it is freed on both paths.
  keyring::g_object_unref(bus);
  if (!reply) throw CredentialError("session bus did not answer: " + take_error(error));
  gboolean owned = FALSE;
  keyring::g_variant_get(reply, "(b)", &owned);
  keyring::g_variant_unref(reply);
  if (!owned) throw CredentialError("no Secret Service is running");
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> get() override {
    require_service();
    GError* error = nullptr;
    gchar* value =
        keyring::secret_password_lookup_sync(key_schema(), nullptr, &error, "account", kAccount, nullptr);
    // A null value means either no entry or a failure, so the error is checked first; only a null
    // without an error means the entry is missing.
    if (error) throw CredentialError("lookup failed: " + take_error(error));
    if (!value) return std::nullopt;
    // The secret is copied out, then freed with libsecret's own function.
    std::string secret(value);
    keyring::secret_password_free(value);
    return secret;
  }

  void set(const std::string& secret) override {
    require_service();
    GError* error = nullptr;
    const gboolean ok = keyring::secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                                   secret.c_str(), nullptr, &error, "account",
                                                   kAccount, nullptr);
    // A false result without an error still throws, reported as "unknown error".
    if (!ok || error) throw CredentialError("store failed: " + take_error(error));
  }

  bool exists() override {
    require_service();
    GError* error = nullptr;
    // Without SECRET_SEARCH_LOAD_SECRETS or SECRET_SEARCH_UNLOCK nothing is read or unlocked.
    GList* found = keyring::secret_password_search_sync(key_schema(), SECRET_SEARCH_NONE, nullptr,
                                                        &error, "account", kAccount, nullptr);
    // Any partial list is freed before throwing, so nothing leaks.
    if (error) {
      if (found) keyring::g_list_free_full(found, &unref_object);
      throw CredentialError("lookup failed: " + take_error(error));
    }
    // Only whether an item was found matters, not how many.
    const bool any = found != nullptr;
    if (found) keyring::g_list_free_full(found, &unref_object);
    return any;
  }

  void remove() override {
    require_service();
    GError* error = nullptr;
    // The boolean result of the clear is ignored, so removing a missing entry succeeds; only an
    // error throws.
    keyring::secret_password_clear_sync(key_schema(), nullptr, &error, "account", kAccount, nullptr);
    if (error) throw CredentialError("remove failed: " + take_error(error));
  }
};

// Null until credential_store() creates the system store or set_credential_store installs one.
std::unique_ptr<CredentialStore>& current() {
  static std::unique_ptr<CredentialStore> store;
  return store;
}

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

CredentialStore& credential_store() {
  auto& store = current();
  // Construction touches no bus; the service is first checked when a method is called.
  if (!store) store = make_system_credential_store();
  return *store;
}

namespace {
unsigned& generation() {
  static unsigned count = 0;
  return count;
}
}  // namespace

// The previous store is destroyed. The raised generation makes the settings' memory of the key
// (key_memory in config.cpp) start afresh.
void set_credential_store(std::unique_ptr<CredentialStore> store) {
  current() = std::move(store);
  ++generation();
}

unsigned credential_store_generation() { return generation(); }

}  // namespace tarnwick::shell
