/*
 * Checks how settings are loaded and saved: the default keys and their order, the exact text of a
 * saved file, how the OpenRouter key stays out of the file and lives in the credential store, and
 * how broken files and failing stores are reported without throwing. Each test installs a fresh
 * in-memory store and removes the settings file, so no test sees a key or file left by another.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/credential_store.h"
#include "shell/paths.h"
#include "support/temp_dir.h"

namespace tarnwick::shell {
namespace {

using testing::read_file;

// Each test starts with no settings file and an empty in-memory key store.
class ConfigTest : public ::testing::Test {
 protected:
  // The credential store is process-wide, so a new one is installed for every test; otherwise a
  // key saved by an earlier test would be read back here.
  void SetUp() override {
    set_credential_store(std::make_unique<MemoryCredentialStore>());
    std::filesystem::remove(settings_path());
  }
  void TearDown() override { std::filesystem::remove(settings_path()); }

  // Writes raw text rather than going through save_config, so tests can plant malformed, foreign
  // or older content; ensure_dirs comes first because the support directory may not exist yet.
  void write_settings(const std::string& text) {
    ensure_dirs();
    std::ofstream(settings_path(), std::ios::binary) << text;
  }

  // Runs `fn` with standard output captured.
  template <typename Fn>
  std::string captured_stdout(Fn fn) {
    std::stringstream buf;
    // Swapping cout's buffer makes anything printed land in buf; the old buffer is put back before
    // the text is returned.
    auto* old = std::cout.rdbuf(buf.rdbuf());
    fn();
    std::cout.rdbuf(old);
    return buf.str();
  }
};

TEST_F(ConfigTest, DefaultsInOrder) {
  const Settings s = load_config();
  std::vector<std::string> keys;
  // The order of items() is what is compared, so this pins the fixed key order of the defaults.
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appearance", "passages", "dense_enabled",
                                             "embed_model", "answer_backend", "ollama_url",
                                             "ollama_model", "openrouter_api_key",
                                             "openrouter_model", "answer_length", "max_file_mb",
                                             "skip_hidden", "watch_on_launch",
                                             "ocr_scanned_pdfs", "watch_folders"}));
  EXPECT_EQ(s["ollama_url"], "http://127.0.0.1:11434");
  EXPECT_EQ(s["passages"], 8);
  // The key is present in the settings with an empty default, even though a saved file never holds
  // it.
  EXPECT_EQ(s["openrouter_api_key"], "");
}

TEST_F(ConfigTest, ExactFileTextDropsKeyAndEscapesNonAscii) {
  Settings s = default_config();
  s["openrouter_api_key"] = "sk-secret";
  s["ollama_model"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  save_config(s);
  const std::string text = read_file(settings_path());
  EXPECT_EQ(text,
            "{\n"
            "  \"appearance\": \"system\",\n"
            "  \"passages\": 8,\n"
            "  \"dense_enabled\": true,\n"
            "  \"embed_model\": \"nomic-embed-text\",\n"
            "  \"answer_backend\": \"auto\",\n"
            "  \"ollama_url\": \"http://127.0.0.1:11434\",\n"
            "  \"ollama_model\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"openrouter_model\": \"anthropic/claude-haiku-4.5\",\n"
            "  \"answer_length\": \"Standard\",\n"
            "  \"max_file_mb\": 40,\n"
            "  \"skip_hidden\": true,\n"
            "  \"watch_on_launch\": true,\n"
            "  \"ocr_scanned_pdfs\": false,\n"
            "  \"watch_folders\": true\n"
            "}");
  // Besides the exact text, the secret must appear nowhere in the file.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // The key comes back from the credential store.
  EXPECT_EQ(load_config()["openrouter_api_key"], "sk-secret");
  // Reading the escaped file back gives the original UTF-8 bytes.
  EXPECT_EQ(load_config()["ollama_model"], "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(ConfigTest, ForeignKeysDroppedAndValuesKeptUnchecked) {
  write_settings(R"({"passages": 12, "colour": "blue", "max_file_mb": "lots"})");
  Settings s = load_config();
  EXPECT_EQ(s["passages"], 12);
  // A value of the wrong type is kept as written; only unknown keys like colour are dropped.
  EXPECT_EQ(s["max_file_mb"], "lots");  // readers convert; loading does not judge
  EXPECT_EQ(s["answer_backend"], "auto");
  EXPECT_FALSE(s.contains("colour"));
  save_config(s);
  const Settings file = Settings::parse(read_file(settings_path()));
  // 14 is the 15 default keys minus openrouter_api_key, with no foreign key added.
  EXPECT_EQ(file.size(), 14u);
  EXPECT_FALSE(file.contains("colour"));
  EXPECT_FALSE(file.contains("openrouter_api_key"));
}

TEST_F(ConfigTest, OlderFileKeyMovesToCredentialStoreOnSave) {
  write_settings(R"({"openrouter_api_key": "sk-old"})");
  Settings s = load_config();
  // A key found in an older file is still loaded.
  EXPECT_EQ(s["openrouter_api_key"], "sk-old");
  save_config(s);
  EXPECT_EQ(read_file(settings_path()).find("sk-old"), std::string::npos);
  // Saving moves that key into the credential store and leaves it out of the file.
  EXPECT_EQ(*credential_store().get(), "sk-old");
  // A stored key wins over whatever a file says.
  write_settings(R"({"openrouter_api_key": "sk-file"})");
  // With a key in the store, a key in the file is ignored on load.
  EXPECT_EQ(load_config()["openrouter_api_key"], "sk-old");
  // Saving it empty removes the entry.
  s["openrouter_api_key"] = "";
  save_config(s);
  EXPECT_FALSE(credential_store().get().has_value());
  EXPECT_EQ(load_config()["openrouter_api_key"], "");
}

TEST_F(ConfigTest, BrokenFilesGiveDefaultsWithOneLine) {
  // The four cases are bad syntax, an array, a bare string, and a value holding a byte that is not
  // valid UTF-8.
  const std::vector<std::string> broken = {"{not json", "[1, 2]", "\"text\"",
                                           "{\"passages\": \"\xFF\"}"};
  for (const auto& text : broken) {
    write_settings(text);
    Settings s;
    const std::string out = captured_stdout([&] { s = load_config(); });
    EXPECT_EQ(s, default_config()) << text;
    // rfind with position 0 only matches at the start, so this checks the output begins with the
    // prefix.
    EXPECT_EQ(out.rfind("[Config] Load failed: ", 0), 0u) << out;
    // Exactly one newline: a failed load reports itself in a single line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// A store that fails every call, like a system without a Secret Service.
class BrokenStore : public CredentialStore {
 public:
  // Every store call throws, so load and save must catch CredentialError themselves.
  std::optional<std::string> get() override { throw CredentialError("no Secret Service"); }
  void set(const std::string&) override { throw CredentialError("no Secret Service"); }
  void remove() override { throw CredentialError("no Secret Service"); }
};

TEST_F(ConfigTest, CredentialStoreFailuresAreReportedNotFatal) {
  set_credential_store(std::make_unique<BrokenStore>());
  write_settings(R"({"passages": 5, "openrouter_api_key": "sk-old"})");
  Settings s;
  std::string out = captured_stdout([&] { s = load_config(); });
  // The store failure is one reported line, yet the file's values are still used, including the
  // key it holds.
  EXPECT_EQ(out, "[Config] Load failed: no Secret Service\n");
  EXPECT_EQ(s["passages"], 5);
  EXPECT_EQ(s["openrouter_api_key"], "sk-old");
  s["openrouter_api_key"] = "sk-new";
  out = captured_stdout([&] { save_config(s); });
  // Saving reports the store failure but does not stop the file from being written.
  EXPECT_EQ(out, "[Config] Save failed: no Secret Service\n");
  // The file is still written, and still without the key.
  const std::string text = read_file(settings_path());
  EXPECT_NE(text.find("\"passages\": 5"), std::string::npos);
  EXPECT_EQ(text.find("sk-"), std::string::npos);
}

TEST_F(ConfigTest, UnwritableFileReportsAndStillStoresKey) {
  ensure_dirs();
  // A directory at the file's path makes the file write fail.
  std::filesystem::create_directory(settings_path());  // a folder where the file should be
  Settings s = default_config();
  s["openrouter_api_key"] = "sk-x";
  const std::string out = captured_stdout([&] { save_config(s); });
  EXPECT_EQ(out.rfind("[Config] Save failed: ", 0), 0u);
  // The key still reaches the store, so storing the key does not depend on the file write
  // succeeding.
  EXPECT_EQ(*credential_store().get(), "sk-x");
  std::filesystem::remove(settings_path());
}

}  // namespace
}  // namespace tarnwick::shell
