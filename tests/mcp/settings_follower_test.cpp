#include "mcp/settings_follower.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/base/private_files.h"
#include "mcp/library_tools.h"
#include "shell/credential_store.h"
#include "shell/paths.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using testing::TempDir;

// A keyring that counts how often the secret itself is read.
class CountingStore : public shell::CredentialStore {
 public:
  explicit CountingStore(int& reads) : reads_(reads) {}
  std::optional<std::string> get() override {
    ++reads_;
    return value;
  }
  void set(const std::string& secret) override { value = secret; }
  void remove() override { value.reset(); }
  bool exists() override { return value.has_value(); }
  std::optional<std::string> value;

 private:
  int& reads_;
};

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<CountingStore>(key_reads);
    store = owned.get();
    shell::set_credential_store(std::move(owned));
    shell::ensure_dirs();
    write_settings({{"answer_backend", "off"}, {"dense_enabled", false}});
  }
  void TearDown() override { std::filesystem::remove(shell::settings_path()); }

  // As the window saves: a new file renamed over the old one.
  static void write_settings(const Json& settings) {
    core::write_file_atomically(shell::settings_path(), core::json::indented(settings, "\n"));
  }
  std::string backend_line() {
    const std::string text =
        server.call_tool("documents_status", Json::object())["content"][0]["text"];
    return text.substr(text.find("Answering backend: "));
  }

  int key_reads = 0;
  CountingStore* store = nullptr;
  TempDir data;
  core::Library library{data / "library.sqlite3"};
  SettingsFollower follower{library};
  LibraryTools tools{library};
  Server server{follower.wrap(tools.table())};
};

TEST_F(FollowerTest, ChangedSettingsTakeEffectBeforeTheNextToolCall) {
  EXPECT_EQ(backend_line(), "Answering backend: off");
  // The window chooses OpenRouter with a key saved: the next call sees it,
  // without reading the key, which only an answer about to be sent needs.
  store->value = "sk-or-secret";
  write_settings({{"answer_backend", "openrouter"}, {"dense_enabled", false}});
  EXPECT_EQ(backend_line(), "Answering backend: openrouter");
  EXPECT_EQ(library.config()->value("openrouter_api_key", std::string("absent")), "");
  // Removing the key in the window reaches the running server at once.
  store->value.reset();
  EXPECT_EQ(backend_line(), "Answering backend: off");
  // Turning answers off again, and a settings file that went away.
  store->value = "sk-or-secret";
  write_settings({{"answer_backend", "off"}, {"dense_enabled", false}});
  EXPECT_EQ(backend_line(), "Answering backend: off");
  std::filesystem::remove(shell::settings_path());
  follower.refresh();
  EXPECT_EQ(library.config()->value("answer_backend", std::string()), "auto");
  EXPECT_EQ(key_reads, 0);
}

}  // namespace
}  // namespace tarnwick::mcp
