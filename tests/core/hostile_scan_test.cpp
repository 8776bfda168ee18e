// Scans of folders a real disk can hold but a tidy test folder does not: link
// loops, pipes, sparse giants, very deep trees, folders and files that change
// under the scan, unreadable places and a disk that fills up.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/base/error.h"
#include "core/library/library.h"
#include "core/store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

std::string integrity(Store& store) { return test::text_scalar(store, "PRAGMA integrity_check"); }

class HostileScanTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  Library lib{data / "library.sqlite3", kOffline};
  std::string root() const { return fs::canonical(dir.path()).string(); }
};

TEST_F(HostileScanTest, LinksPipesSparseGiantsAndDeepTrees) {
  dir.write("top/keep.md", "# Keep\n\nThe lantern stays lit.\n");
  // A link back to an ancestor, a link to itself, a dangling link and a pipe
  // with a document's name: none may loop, block or fail the scan.
  fs::create_directory_symlink(dir / "top", dir / "top/loop");
  fs::create_symlink("self.txt", dir / "top/self.txt");
  fs::create_symlink("nowhere.txt", dir / "top/dangling.txt");
  ASSERT_EQ(::mkfifo((dir / "top/pipe.txt").c_str(), 0600), 0);
  // A 2 GB sparse file is refused by size, never read.
  {
    std::ofstream big(dir / "top/huge.txt");
  }
  fs::resize_file(dir / "top/huge.txt", 2ull << 30);
  // 200 nested folders with a document at the bottom.
  fs::path deep = dir / "top";
  for (int i = 0; i < 200; ++i) deep /= "level" + std::to_string(i);
  fs::create_directories(deep);
  std::ofstream(deep / "bottom.txt") << "The deepest note mentions a walrus.";

  ASSERT_TRUE(lib.add_folder((dir / "top").string()));
  const auto r = lib.scan();
  EXPECT_EQ(r.added, 2) << r.summary_line();
  EXPECT_EQ(r.failed, 1);  // the sparse giant
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(lib.search("walrus").size(), 1u);
  EXPECT_EQ(lib.search("lantern").size(), 1u);
  EXPECT_EQ(integrity(lib.store()), "ok");
}

TEST_F(HostileScanTest, FolderDeletedAndFileChangedDuringTheScan) {
  for (int i = 0; i < 6; ++i) dir.write("f/sub/n" + std::to_string(i) + ".txt", "ocean " + std::to_string(i));
  dir.write("f/a.txt", "original words about tides");
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  bool acted = false;
  const auto r = lib.scan([&](const Progress& p) {
    if (p.phase != ScanPhase::kReading || acted) return;
    acted = true;
    // The first file read changes under the reader, and the subfolder goes.
    std::ofstream(dir / "f/a.txt", std::ios::trunc) << "rewritten";
    fs::remove_all(dir / "f/sub");
  });
  EXPECT_TRUE(acted);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(integrity(lib.store()), "ok");
  test::expect_invariants(lib.store());
  // The next scan settles on what the disk holds now.
  const auto again = lib.scan();
  EXPECT_TRUE(again.errors.empty()) << again.errors[0];
  const auto docs = lib.store().documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(lib.search("rewritten").size(), 1u);
  EXPECT_TRUE(lib.search("ocean").empty());
}

TEST_F(HostileScanTest, UnreadableFoldersAndFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  dir.write("f/open.txt", "readable heron");
  dir.write("f/locked/inside.txt", "hidden heron");
  dir.write("f/closed.txt", "closed heron");
  fs::permissions(dir / "f/locked", fs::perms::none);
  fs::permissions(dir / "f/closed.txt", fs::perms::none);
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  const auto r = lib.scan();
  fs::permissions(dir / "f/locked", fs::perms::owner_all);
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("closed.txt: PermissionDenied"), std::string::npos) << r.errors[0];
}

// A size-capped memory filesystem holds the database, so the disk fills up
// in the middle of the scan (4 MiB: an empty library of 16 KiB pages takes a
// third of a megabyte, and the later deletions need room in the log; the
// files to index take about 10 MB). The test makes room afterwards by giving
// the filesystem more space.
class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  TempDir dir;
  TempDir base;
  fs::path mount_point = base / "small";
  bool mounted = false;
};

TEST_F(DiskFullTest, ScanFailsClearlyAndTheDatabaseStaysUsable) {
  dir.write("f/first.txt", "The first note speaks of a kingfisher.");
  std::string words;
  for (int i = 0; i < 40000; ++i) words += "term" + std::to_string(i) + " ";
  for (int i = 0; i < 8; ++i) dir.write("f/bulk" + std::to_string(i) + ".txt", words);
  Library lib(mount_point / "library.sqlite3", kOffline);
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  try {
    lib.scan();
    ADD_FAILURE() << "the scan did not notice the full disk";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::kDatabaseError);
    EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
  }
  EXPECT_EQ(integrity(lib.store()), "ok");
  test::expect_invariants(lib.store());
  // Still answers, and takes writes again once there is room.
  lib.search("kingfisher");
  for (int i = 0; i < 8; ++i) fs::remove(dir / ("f/bulk" + std::to_string(i) + ".txt"));
  // Room again: how much of the first scan was committed before the disk
  // filled depends on timing, and dropping it needs room in the log.
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  const auto r = lib.scan();
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(lib.search("kingfisher").size(), 1u);
  EXPECT_EQ(integrity(lib.store()), "ok");
}

}  // namespace
}  // namespace tarnwick::core
