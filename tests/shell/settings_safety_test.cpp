// The key and the settings are never lost, and the support directory's files
// are the owner's alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/config.h"
#include "shell/credential_store.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace tarnwick::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A keyring that can be down (every call fails) and counts what it is asked.
class FlakyStore : public CredentialStore {
 public:
  explicit FlakyStore(std::optional<std::string> value) : value_(std::move(value)) {}
  std::optional<std::string> get() override {
    ++gets;
    check();
    return value_;
  }
  void set(const std::string& secret) override {
    check();
    ++writes;
    value_ = secret;
  }
  void remove() override {
    check();
    ++writes;
    value_.reset();
  }
  bool down = false;
  int gets = 0;
  int writes = 0;
  const std::optional<std::string>& value() const { return value_; }

 private:
  void check() const {
    if (down) throw CredentialError("no Secret Service");
  }
  std::optional<std::string> value_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class SettingsSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_dirs();
    clean();
  }
  void TearDown() override { clean(); }
  void clean() {
    for (const auto& entry : fs::directory_iterator(support_dir())) {
      if (entry.path().filename().string().starts_with("settings.json")) fs::remove(entry.path());
    }
  }
  FlakyStore& install(std::optional<std::string> value) {
    auto store = std::make_unique<FlakyStore>(std::move(value));
    FlakyStore& out = *store;
    set_credential_store(std::move(store));
    return out;
  }
  void write_settings(const std::string& text) {
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  // Runs `fn` with standard output captured.
  template <typename Fn>
  std::string quietly(Fn fn) {
    std::stringstream buf;
    auto* old = std::cout.rdbuf(buf.rdbuf());
    fn();
    std::cout.rdbuf(old);
    return buf.str();
  }
};

TEST_F(SettingsSafetyTest, KeyringDownAtStartNeverCostsTheStoredKey) {
  FlakyStore& store = install("sk-kept");
  store.down = true;
  Settings s;
  quietly([&] { s = load_config(); });
  EXPECT_EQ(s["openrouter_api_key"], "");
  store.down = false;
  // Saves of other settings (the appearance button) leave the store alone.
  s["appearance"] = "dark";
  quietly([&] { save_config(s); });
  s["passages"] = 5;
  quietly([&] { save_config(s); });
  EXPECT_EQ(store.value(), "sk-kept");
  EXPECT_EQ(store.writes, 0);
  // Changing the field is what replaces or removes it.
  s["openrouter_api_key"] = "sk-new";
  save_config(s);
  EXPECT_EQ(store.value(), "sk-new");
  s["openrouter_api_key"] = "";
  save_config(s);
  EXPECT_FALSE(store.value().has_value());
}

TEST_F(SettingsSafetyTest, UnchangedKeyIsNotWrittenAgainAndAnOlderFileKeyIsNeverLost) {
  FlakyStore& store = install("sk-one");
  Settings s = load_config();
  s["appearance"] = "light";
  save_config(s);
  EXPECT_EQ(store.writes, 0);
  // A key only an older file holds, while no keyring can take it, stays in
  // that file rather than vanish; once a keyring answers it moves there.
  FlakyStore& down = install(std::nullopt);
  down.down = true;
  write_settings(R"({"openrouter_api_key": "sk-legacy"})");
  quietly([&] { s = load_config(); });
  quietly([&] { save_config(s); });
  EXPECT_NE(read_file(settings_path()).find("sk-legacy"), std::string::npos);
  down.down = false;
  save_config(s);
  EXPECT_EQ(down.value(), "sk-legacy");
  EXPECT_EQ(read_file(settings_path()).find("sk-legacy"), std::string::npos);
}

TEST_F(SettingsSafetyTest, BrokenFileIsSetAsideOnceAndNeverOverwritten) {
  install(std::nullopt);
  const std::string broken[] = {"{\"passages\": 12,", "[1, 2]"};
  const char* aside[] = {"settings.json.bad", "settings.json.bad.2"};
  for (int i = 0; i < 2; ++i) {
    write_settings(broken[i]);
    LoadReport report;
    Settings s;
    const std::string out = quietly([&] { s = load_config(true, &report); });
    EXPECT_EQ(out.rfind("[Config] Load failed: ", 0), 0u) << out;
    EXPECT_TRUE(report.reset);
    EXPECT_EQ(report.kept_as, support_dir() / aside[i]);
    EXPECT_EQ(read_file(support_dir() / aside[i]), broken[i]);
    EXPECT_FALSE(fs::exists(settings_path()));
    save_config(s);
    EXPECT_EQ(read_file(support_dir() / aside[i]), broken[i]);
    // The next load is a normal one, so the window says it only once.
    LoadReport again;
    load_config(true, &again);
    EXPECT_FALSE(again.reset);
  }
  EXPECT_EQ(read_file(support_dir() / aside[0]), broken[0]);
}

TEST_F(SettingsSafetyTest, SaveIsAtomicAndOwnerOnly) {
  install(std::nullopt);
  Settings s = default_config();
  s["passages"] = 11;
  save_config(s);
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  const auto inode = [] {
    struct stat st {};
    ::stat(settings_path().c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  s["passages"] = 12;
  save_config(s);
  EXPECT_NE(inode(), before);  // a new file renamed over the old, not rewritten in place
  EXPECT_EQ(load_config()["passages"], 12);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(support_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".settings.json")) << entry.path();
  }
}

TEST_F(SettingsSafetyTest, SupportDirectoryAndItsFilesAreOwnerOnly) {
  fs::permissions(support_dir(), fs::perms(0755));
  ensure_dirs();
  EXPECT_EQ(mode_of(support_dir()), 0700u);
  // A log an older version left readable to everyone is tightened too.
  std::ofstream(log_path(), std::ios::app) << "";
  fs::permissions(log_path(), fs::perms(0644));
  log("[App] a line");
  EXPECT_EQ(mode_of(log_path()), 0600u);
  single_instance::acquire();  // whether or not another test took it first
  EXPECT_EQ(mode_of(lock_path()), 0600u);
}

}  // namespace
}  // namespace tarnwick::shell
