// `tarnwick-cli watch`: two watchers on one library, of which only one
// indexes, the other taking over when the first exits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::Child;
using testing::TempDir;
using namespace std::chrono_literals;

// Reads lines until one equals `want`, adding the lines before it to
// `passed`; false when the output ends or the deadline passes first.
bool reads(Child& child, const std::string& want, std::vector<std::string>* passed = nullptr,
           std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    const auto line = child.read_line(left);
    if (!line) return false;
    if (*line == want) return true;
    if (passed) passed->push_back(*line);
  }
}

TEST(CliWatch, OneOfTwoWatchersIndexesAndTheOtherTakesOver) {
  TempDir home;
  home.write(".config/tarnwick-documents/settings.json",
             R"({"answer_backend": "off", "dense_enabled": false})");
  home.write("docs/a.txt", "Heron.");
  const std::string docs = std::filesystem::canonical(home / "docs").string();
  const std::string db = (home / "lib.sqlite3").string();
  const testing::Environment env = {{"HOME", home.path().string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  const std::string cli = built_program("tarnwick-cli");
  ASSERT_EQ(testing::run_process(cli, {"--library", db, "add", docs}, {.env = env}).exit_code, 0);

  Child first(cli, {"--library", db, "watch"}, env, (home / "first.err").string());
  // It catches up with what no scan has read yet.
  ASSERT_TRUE(reads(first, "Watching 1 folders for changes."));
  ASSERT_TRUE(reads(first, "added " + docs + "/a.txt"));
  Child second(cli, {"--library", db, "watch"}, env, (home / "second.err").string());
  ASSERT_TRUE(reads(second, "Another program is following this library; waiting to take over."));

  home.write("docs/b.txt", "Egret.");
  ASSERT_TRUE(reads(first, "added " + docs + "/b.txt"));
  const int status = first.kill_and_wait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  home.write("docs/c.txt", "Ibis.");
  std::vector<std::string> passed;
  ASSERT_TRUE(reads(second, "Watching 1 folders for changes.", &passed));
  // The first watcher stored a and b: the second applies only c.
  ASSERT_TRUE(reads(second, "added " + docs + "/c.txt", &passed));
  EXPECT_TRUE(passed.empty()) << passed.front();
  std::filesystem::remove(home / "docs/a.txt");
  ASSERT_TRUE(reads(second, "removed " + docs + "/a.txt"));
  const auto found = testing::run_process(cli, {"--library", db, "find", "egret"}, {.env = env});
  EXPECT_NE(found.out.find("b.txt"), std::string::npos) << found.out;
}

}  // namespace
}  // namespace tarnwick
