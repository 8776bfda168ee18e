// The live index on real temporary folders: changes on disk reach the library
// with the scan's rules, once each, and the watch limit falls back to checks.

#include "core/library/live_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/file_lock.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

// Waits until `done` holds, checking every 20 ms, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void set_mtime(const fs::path& p, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// path -> (folder, status) of every stored document.
std::map<std::string, std::pair<std::string, std::string>> documents(Library& lib) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& d : lib.store().documents()) out[d.path] = {d.folder, d.status};
  return out;
}

class LiveIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(dir.path()).string(); }

  // Starts watching with short delays; returns once the watch is set up.
  void start(LiveIndex::Options options = {}) {
    options.quiet = 50ms;
    options.max_delay = 400ms;
    options.recheck = 200ms;
    if (options.poll == LiveIndex::Options{}.poll) options.poll = 300ms;
    LiveIndex::Listener listener;
    listener.applied = [this](const std::vector<AppliedChange>& changes) {
      std::lock_guard lock(mutex);
      applied.insert(applied.end(), changes.begin(), changes.end());
    };
    live.emplace(lib, std::move(listener), options);
    ASSERT_TRUE(eventually([&] { return live->state().mode == WatchMode::kWatching; }));
  }

  bool stored(const std::string& relative) {
    return lib.store().document_by_path(root + "/" + relative).has_value();
  }
  bool finds(const std::string& word) { return !lib.search(word, 5).empty(); }
  int applied_count(ChangeKind kind, const std::string& relative) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& c : applied) n += c.kind == kind && c.path == root + "/" + relative;
    return n;
  }

  TempDir dir;
  TempDir data;
  std::string root;
  Library lib{data / "library.sqlite3", kOffline};
  std::mutex mutex;
  std::vector<AppliedChange> applied;
  std::optional<LiveIndex> live;  // last: stopped before what its listener fills goes
};

TEST_F(LiveIndexTest, FilesCreatedChangedRenamedAndDeleted) {
  dir.write("docs/keep.txt", "Steady heron.");
  dir.write("other/placeholder.md", "Other folder.");
  ASSERT_TRUE(lib.add_folder(root + "/docs"));
  ASSERT_TRUE(lib.add_folder(root + "/other"));
  lib.scan();
  start();

  dir.write("docs/a.txt", "Alpha lighthouse.");
  ASSERT_TRUE(eventually([&] { return finds("lighthouse"); }));
  EXPECT_EQ(applied_count(ChangeKind::kAdded, "docs/a.txt"), 1);

  // The same size, new words and a new modification time.
  dir.write("docs/a.txt", "Bravo lighthouz.");
  set_mtime(dir / "docs/a.txt", 2'000'000'000);
  ASSERT_TRUE(eventually([&] { return finds("lighthouz"); }));
  EXPECT_FALSE(finds("lighthouse"));
  // Saved twice within a second, the same size: the second save is not lost.
  dir.write("docs/a.txt", "Delta lighthouy.");
  ASSERT_TRUE(eventually([&] { return finds("lighthouy"); }));
  dir.write("docs/a.txt", "Echoo lighthoux.");
  ASSERT_TRUE(eventually([&] { return finds("lighthoux"); }));

  // Renamed within the folder, then into another registered folder.
  fs::rename(dir / "docs/a.txt", dir / "docs/b.txt");
  ASSERT_TRUE(eventually([&] { return stored("docs/b.txt") && !stored("docs/a.txt"); }));
  fs::create_directories(dir / "other/sub");
  fs::rename(dir / "docs/b.txt", dir / "other/sub/b.txt");
  ASSERT_TRUE(eventually([&] { return stored("other/sub/b.txt") && !stored("docs/b.txt"); }));
  EXPECT_EQ(documents(lib)[root + "/other/sub/b.txt"].first, root + "/other");

  // An editor's save: a temporary file renamed over the document.
  dir.write("other/sub/.b.txt.swp", "swap");
  dir.write("other/sub/b.txt.tmp~", "Charlie pelican.");
  fs::rename(dir / "other/sub/b.txt.tmp~", dir / "other/sub/b.txt");
  ASSERT_TRUE(eventually([&] { return finds("pelican"); }));
  EXPECT_EQ(documents(lib).size(), 3u);  // keep, placeholder, b: no swap or temporary file

  fs::remove(dir / "other/sub/b.txt");
  ASSERT_TRUE(eventually([&] { return !stored("other/sub/b.txt"); }));
  EXPECT_TRUE(stored("docs/keep.txt"));
}

TEST_F(LiveIndexTest, FoldersMovedInAndOutFollowTheWalkRules) {
  fs::create_directories(dir / "docs");
  ASSERT_TRUE(lib.add_folder(root + "/docs"));
  start();

  // Made outside, then moved in whole.
  TempDir outside;
  outside.write("bundle/one.txt", "Otter one.");
  outside.write("bundle/deep/two.md", "Otter two.");
  outside.write("bundle/.hidden.txt", "Otter hidden.");
  outside.write("bundle/node_modules/three.txt", "Otter three.");
  outside.write("bundle/image.png", "not text");
  fs::rename(outside / "bundle", dir / "docs/bundle");
  ASSERT_TRUE(eventually([&] { return stored("docs/bundle/deep/two.md"); }));
  EXPECT_TRUE(stored("docs/bundle/one.txt"));
  EXPECT_EQ(documents(lib).size(), 2u);

  // The moved-in tree is watched too.
  dir.write("docs/bundle/deep/four.txt", "Otter four.");
  ASSERT_TRUE(eventually([&] { return stored("docs/bundle/deep/four.txt"); }));

  // Renamed to a hidden name: no longer walked, so its documents go.
  fs::rename(dir / "docs/bundle/deep", dir / "docs/bundle/.deep");
  ASSERT_TRUE(eventually([&] { return !stored("docs/bundle/deep/two.md"); }));
  EXPECT_EQ(documents(lib).size(), 1u);

  // Moved out whole.
  fs::rename(dir / "docs/bundle", outside / "back");
  ASSERT_TRUE(eventually([&] { return documents(lib).empty(); }));
}

// A checkout touching thousands of files: each is applied exactly once.
TEST_F(LiveIndexTest, BurstOfTwoThousandChanges) {
  fs::create_directories(dir / "repo/src");
  ASSERT_TRUE(lib.add_folder(root + "/repo"));
  start();
  for (int i = 0; i < 2000; ++i) {
    dir.write("repo/src/f" + std::to_string(i) + ".txt", "Word" + std::to_string(i) + " here.");
  }
  ASSERT_TRUE(eventually([&] { return lib.store().summary().documents == 2000; }, 120s));
  // A file may be applied while still being written and again once
  // complete, but never added twice. The reports of the last batch reach the
  // listener just after the batch is stored.
  std::map<std::string, int> added;
  const auto count_added = [&] {
    std::lock_guard lock(mutex);
    added.clear();
    for (const auto& c : applied) added[c.path] += c.kind == ChangeKind::kAdded;
    return added.size() == 2000u;
  };
  EXPECT_TRUE(eventually(count_added, 60s)) << added.size();
  for (const auto& [path, n] : added) EXPECT_EQ(n, 1) << path;
  EXPECT_TRUE(finds("word1999"));
  fs::remove_all(dir / "repo/src");
  ASSERT_TRUE(eventually([&] { return lib.store().summary().documents == 0; }, 120s));
}

// A registered folder that is deleted keeps its documents, as a scan keeps
// those of a missing folder; once it is back, its files are read again.
TEST_F(LiveIndexTest, WatchedFolderDeletedAndBack) {
  dir.write("gone/a.txt", "Walrus.");
  ASSERT_TRUE(lib.add_folder(root + "/gone"));
  lib.scan();
  start();
  fs::remove_all(dir / "gone");
  // The folder was watched and is missing now; its document stays.
  ASSERT_TRUE(eventually([&] { return live->state().watched == 0; }));
  EXPECT_TRUE(stored("gone/a.txt"));
  dir.write("gone/b.txt", "Narwhal.");
  ASSERT_TRUE(eventually([&] { return stored("gone/b.txt") && !stored("gone/a.txt"); }));
  dir.write("gone/c.txt", "Beluga.");
  ASSERT_TRUE(eventually([&] { return stored("gone/c.txt"); }));
}

// Beyond the watch limit, the directories left over are listed periodically,
// and every process can tell.
TEST_F(LiveIndexTest, WatchLimitFallsBackToPeriodicChecks) {
  for (const char* d : {"lib/a", "lib/b", "lib/c", "lib/d"}) fs::create_directories(dir / d);
  ASSERT_TRUE(lib.add_folder(root + "/lib"));
  LiveIndex::Options options;
  options.max_watches = 2;
  start(options);
  ASSERT_TRUE(eventually([&] { return live->state().unwatched == 3; }));
  const WatchState report = read_watch_state(lib.store().db_path());
  EXPECT_EQ(report.mode, WatchMode::kWatching);
  EXPECT_EQ(report.unwatched, 3);
  EXPECT_EQ(watch_limit_line(report),
            "Watch limit reached: 3 folders are checked every 1 seconds instead");
  for (const char* f : {"lib/a/1.txt", "lib/b/2.txt", "lib/c/3.txt", "lib/d/4.txt"}) {
    dir.write(f, "Puffin.");
  }
  dir.write("lib/d/new/5.txt", "Puffin five.");
  ASSERT_TRUE(eventually([&] { return documents(lib).size() == 5; }));
  fs::remove(dir / "lib/c/3.txt");
  ASSERT_TRUE(eventually([&] { return documents(lib).size() == 4; }));

  live->stop();
  EXPECT_EQ(read_watch_state(lib.store().db_path()).mode, WatchMode::kOff);
  EXPECT_EQ(watch_limit_line(WatchState{}), "");
}

// The second watcher of a library stands by and takes over when the first
// goes, catching up with what changed meanwhile.
TEST_F(LiveIndexTest, OneWatcherPerLibraryAndTakeOver) {
  fs::create_directories(dir / "docs");
  ASSERT_TRUE(lib.add_folder(root + "/docs"));
  start();
  Library second(data / "library.sqlite3", kOffline);
  std::atomic<int> second_applied{0};
  LiveIndex::Listener listener;
  listener.applied = [&](const std::vector<AppliedChange>& c) { second_applied += c.size(); };
  LiveIndex::Options options;
  options.recheck = 100ms;
  options.quiet = 50ms;
  std::optional<LiveIndex> other(std::in_place, second, listener, options);
  ASSERT_TRUE(eventually([&] { return other->state().mode == WatchMode::kStandby; }));

  dir.write("docs/a.txt", "Heron.");
  ASSERT_TRUE(eventually([&] { return stored("docs/a.txt"); }));
  live->stop();
  dir.write("docs/b.txt", "Egret.");  // while nobody watches
  ASSERT_TRUE(eventually([&] { return other->state().mode == WatchMode::kWatching; }));
  ASSERT_TRUE(eventually([&] { return stored("docs/b.txt"); }));
  EXPECT_EQ(second_applied.load(), 1);
  EXPECT_EQ(applied_count(ChangeKind::kAdded, "docs/a.txt"), 1);
}

// While a scan holds the index, changes wait; the scan and the watcher never
// both index a file.
TEST_F(LiveIndexTest, ChangesWaitForARunningScan) {
  dir.write("docs/a.txt", "Kestrel.");
  ASSERT_TRUE(lib.add_folder(root + "/docs"));
  ChangeSet changes;
  changes.files.push_back(root + "/docs/a.txt");
  {
    const auto scanning = FileLock::shared(index_lock_path(lib.store().db_path()));
    ASSERT_TRUE(scanning);
    EXPECT_TRUE(lib.apply_changes(changes).busy);
    EXPECT_FALSE(stored("docs/a.txt"));
  }
  const ApplyResult result = lib.apply_changes(changes);
  EXPECT_FALSE(result.busy);
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].kind, ChangeKind::kAdded);
  EXPECT_EQ(lib.scan().summary_line(), "Up to date. 1 files checked.");
  EXPECT_TRUE(lib.apply_changes(changes).changes.empty());
}

// Applying changes stores exactly what a scan stores, on a tree with every
// rule in it, and again after the tree changed.
TEST_F(LiveIndexTest, ApplyingChangesAgreesWithAScan) {
  dir.write("t/a.txt", "Alpha.");
  dir.write("t/.hidden.txt", "Hidden.");
  dir.write("t/e.bin", "Binary.");
  dir.write("t/broken.docx", "not a zip archive");
  dir.write("t/big.txt", std::string(2 * 1'048'576 + 1, 'x'));
  dir.write("t/sub/b.md", "# Beta");
  dir.write("t/node_modules/c.txt", "Skipped.");
  dir.write("t/.git/d.txt", "Skipped.");
  dir.write("flat/e.txt", "Flat.");
  dir.write("flat/sub/f.txt", "Below a flat folder.");
  fs::create_symlink(dir / "t/sub", dir / "t/dirlink");
  fs::create_symlink(dir / "t/a.txt", dir / "t/filelink.txt");
  SettingsMap settings = kOffline;
  settings["max_file_mb"] = 2;
  lib.update_config(settings);
  Library scanned(data / "scanned.sqlite3", settings);
  for (Library* l : {&lib, &scanned}) {
    ASSERT_TRUE(l->add_folder(root + "/t"));
    ASSERT_TRUE(l->add_folder(root + "/flat", false));
  }
  ChangeSet all;
  all.trees = {root + "/t", root + "/flat"};
  lib.apply_changes(all);
  scanned.scan();
  EXPECT_EQ(documents(lib), documents(scanned));
  EXPECT_EQ(documents(lib).size(), 5u);  // a, broken (skipped), sub/b, filelink, flat/e

  // Every kind of change, applied path by path.
  fs::remove(dir / "t/a.txt");  // filelink now dangles
  fs::rename(dir / "t/sub/b.md", dir / "t/sub/.b.md");
  dir.write("t/sub/new.txt", "New.");
  dir.write("flat/sub/g.txt", "Still below a flat folder.");
  ChangeSet changes;
  changes.files = {root + "/t/a.txt",        root + "/t/sub/b.md",     root + "/t/sub/.b.md",
                   root + "/t/sub/new.txt",  root + "/flat/sub/g.txt", root + "/t/filelink.txt",
                   root + "/elsewhere/x.txt"};
  lib.apply_changes(changes);
  scanned.scan();
  EXPECT_EQ(documents(lib), documents(scanned));
}

}  // namespace
}  // namespace tarnwick::core
