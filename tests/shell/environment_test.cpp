// Brand profile, support directory, debug log, single-instance lock, switch.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "shell/brand.h"
#include "shell/launch.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace tarnwick::shell {
namespace {

using testing::read_file;

// Profiles are written into the real brand directory; TearDown deletes them and unsets TWKD_BRAND
// so later tests see only the shipped profile.
class BrandTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TWKD_BRAND");
    for (const char* f : {"test-partial.json", "test-broken.json", "test-array.json"}) {
      std::filesystem::remove(*find_brand_dir() / f);
    }
  }
  void write_profile(const std::string& name, const std::string& text) {
    std::ofstream(*find_brand_dir() / name, std::ios::binary) << text;
  }
};

TEST_F(BrandTest, ShippedProfileIsFoundAndMatchesDefaults) {
  unsetenv("TWKD_BRAND");
  ASSERT_TRUE(find_brand_dir());
  ASSERT_TRUE(std::filesystem::exists(*find_brand_dir() / "tarnwick.json"));
  // With TWKD_BRAND unset, the shipped profile is loaded and equals the defaults, nine entries in
  // all.
  const BrandMap b = load_brand();
  EXPECT_EQ(b, default_brand());
  EXPECT_EQ(b.size(), 9u);
  EXPECT_EQ(b["tagline"], "Ask your library. Nothing leaves your Mac.");
}

TEST_F(BrandTest, ProfileOverridesOnlyItsMembers) {
  write_profile("test-partial.json", R"({"app_name": "Acme Papers", "extra": 3})");
  setenv("TWKD_BRAND", "test-partial", 1);
  const BrandMap b = load_brand();
  EXPECT_EQ(b["app_name"], "Acme Papers");
  EXPECT_EQ(b["extra"], 3);
  EXPECT_EQ(b["support_dir_name"], "Tarnwick Documents");
  // Ten entries: the nine defaults with app_name overridden, plus the unknown extra member kept as
  // is.
  EXPECT_EQ(b.size(), 10u);
}

TEST_F(BrandTest, BrokenOrMissingProfilesGiveDefaultsSilently) {
  write_profile("test-broken.json", "{\"app_name\": ");
  write_profile("test-array.json", "[\"app_name\"]");
  // Bad JSON, an array, a missing file and an empty slug all give the defaults.
  for (const char* slug : {"test-broken", "test-array", "no-such-brand", ""}) {
    setenv("TWKD_BRAND", slug, 1);
    EXPECT_EQ(load_brand(), default_brand()) << slug;
  }
}

TEST(PathsTest, LinuxSupportDirUnderHome) {
  const std::filesystem::path home = getenv("HOME");
  // On Linux the support directory sits under HOME/.config.
  EXPECT_EQ(resolve_support_dir(), home / ".config" / "tarnwick-documents");
  EXPECT_EQ(library_db().filename(), "library.sqlite3");
  EXPECT_EQ(settings_path().parent_path(), support_dir());
}

TEST(LogTest, TimeStampCutsMilliseconds) {
  // 09:05:03.4567 local time today.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The comma operator sets all three fields in one statement.
  tm.tm_hour = 9, tm.tm_min = 5, tm.tm_sec = 3;
  const auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Milliseconds are cut, not rounded: 456700 microseconds gives .456, and 999999 gives .999
  // rather than moving on to the next second.
  EXPECT_EQ(log_time(base + std::chrono::microseconds(456'700)), "09:05:03.456");
  EXPECT_EQ(log_time(base + std::chrono::microseconds(999'999)), "09:05:03.999");
}

TEST(LogTest, AppendsLinesAndTruncatesOnlyAboveLimit) {
  std::filesystem::remove(log_path());
  log("[App] one");
  log("[App] two");
  const std::string text = read_file(log_path());
  // Each line is a bracketed 14-character time, a space and the message, so two lines equal twice
  // the template's length.
  ASSERT_EQ(text.size(), 2 * std::string("[00:00:00.000] [App] one\n").size());
  EXPECT_EQ(text[0], '[');
  // Index 13 is the closing bracket of the time, and the next 12 characters are the rest of the
  // first line.
  EXPECT_EQ(text.substr(13, 12), "] [App] one\n");

  for (const std::uintmax_t size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    std::filesystem::resize_file(log_path(), size);
    log("next");
    const auto after = std::filesystem::file_size(log_path());
    const std::uintmax_t line = std::string("[00:00:00.000] next\n").size();
    // A file exactly at kMaxLogBytes is still appended to, growing by the 20-byte line; one byte
    // over, it is truncated first, leaving only the new line.
    EXPECT_EQ(after, size == kMaxLogBytes ? size + line : line) << size;
  }
}

TEST(LogTest, FailuresAreSwallowed) {
  std::filesystem::remove(log_path());
  // A directory at the log path cannot be opened as a file, and log must swallow that.
  std::filesystem::create_directories(log_path());  // not a file: cannot be opened
  EXPECT_NO_THROW(log("lost"));
  std::filesystem::remove(log_path());
}

TEST(LaunchTest, OnlyTheExactSwitchCounts) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(wants_agent_server(V{"--mcp"}));
  EXPECT_TRUE(wants_agent_server(V{"x", "--mcp"}));
  EXPECT_TRUE(wants_agent_server(V{"--mcp", "y"}));
  EXPECT_FALSE(wants_agent_server(V{}));
  // Only the exact argument "--mcp" counts, in any position; a value suffix, another case or a
  // single dash do not.
  EXPECT_FALSE(wants_agent_server(V{"--mcp=1"}));
  EXPECT_FALSE(wants_agent_server(V{"--MCP"}));
  EXPECT_FALSE(wants_agent_server(V{"-mcp"}));
}

// Runs `acquire` in a child process and returns what it gave.
bool acquire_in_child() {
  const pid_t pid = fork();
  // _exit ends the child without running atexit handlers or flushing the parent's copied stdio
  // buffers.
  if (pid == 0) _exit(single_instance::acquire() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // True only if the child exited normally with status 0, meaning it got the lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SingleInstanceTest, SecondHolderRefusedUntilFirstEnds) {
  EXPECT_TRUE(acquire_in_child());  // the child ended, so the lock is free again
  // From here the parent holds the lock for the rest of the test process, so a child now is
  // refused.
  ASSERT_TRUE(single_instance::acquire());
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
  EXPECT_FALSE(acquire_in_child());
}

}  // namespace
}  // namespace tarnwick::shell
