// A person's library stays private and intact: owner-only files, no reading
// of the system's own trees through links, a protected database connection,
// folder removal that no scan undoes, folders that cannot be listed keeping
// their documents, and queries of any number of terms.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>

#include "core/library/library.h"
#include "core/store_support.h"
#include "core/library/walk_guards.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::set<std::string> stored_names(Library& lib) {
  std::set<std::string> names;
  for (const auto& d : lib.store().documents()) names.insert(d.path.substr(d.path.rfind('/') + 1));
  return names;
}

// Removes the listing fault when a test ends, however it ends.
struct ListingFault {
  explicit ListingFault(std::function<int(const std::string&)> fault) {
    set_listing_fault(std::move(fault));
  }
  ~ListingFault() { set_listing_fault(nullptr); }
};

class PrivateLibraryTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  Library lib{data / "library.sqlite3", kOffline};
  std::string root() const { return fs::canonical(dir.path()).string(); }
};

TEST_F(PrivateLibraryTest, DatabaseFilesAreOwnerOnlyAndTightenedWhenWider) {
  dir.write("f/a.txt", "harbour lights");
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  lib.scan();
  const fs::path db = data / "library.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm", "-scan"}) {
    fs::path file = db;
    file += suffix;
    if (fs::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
  EXPECT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
  // A library an older version left readable to everyone is tightened on opening.
  lib.close();
  fs::permissions(db, fs::perms(0644));
  Library again(db, kOffline);
  EXPECT_EQ(mode_of(db), 0600u);
}

TEST_F(PrivateLibraryTest, ConnectionsAreDefensiveAndDistrustTheSchema) {
  sqlite3* c = StoreTestAccess::connection(lib.store());
  int defensive = -1;
  int trusted = -1;
  ASSERT_EQ(sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);
  // The schema cannot be rewritten through SQL, so a crafted statement cannot
  // corrupt the file.
  ASSERT_EQ(sqlite3_exec(c, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(c, "UPDATE sqlite_schema SET sql = 'x' WHERE name = 'documents'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(test::text_scalar(lib.store(), "PRAGMA integrity_check"), "ok");
  // The same on another thread's connection.
  std::async(std::launch::async, [&] {
    int on = -1;
    sqlite3_db_config(StoreTestAccess::connection(lib.store()), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
    EXPECT_EQ(on, 1);
    lib.close();
  }).get();
}

TEST_F(PrivateLibraryTest, LinksIntoSystemTreesAreNeverRead) {
  ASSERT_EQ(::setenv("TWKD_TEST_CANARY", "quetzalcanary", 1), 0);
  dir.write("f/plain.txt", "quetzal feathers");
  const std::pair<const char*, const char*> links[] = {
      {"env.txt", "/proc/self/environ"},
      {"maps.txt", "/proc/self/maps"},
      {"kernel.txt", "/sys/kernel/mm/transparent_hugepage/enabled"},
      {"null.txt", "/dev/null"},
      {"stdin.txt", "/dev/stdin"},  // itself a link into /proc
      {"chain.txt", "env.txt"},     // a link to such a link
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, dir / "f" / name);
  for (const bool recursive : {true, false}) {
    ASSERT_TRUE(lib.add_folder((dir / "f").string(), recursive));
    const auto r = lib.scan();
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(stored_names(lib), std::set<std::string>{"plain.txt"});
    EXPECT_TRUE(lib.search("quetzalcanary").empty());
  }
  // The trees themselves are no folders to add.
  for (const char* tree : {"/proc/self", "/sys", "/dev"})
    EXPECT_FALSE(lib.add_folder(tree)) << tree;
  ::unsetenv("TWKD_TEST_CANARY");
}

TEST_F(PrivateLibraryTest, UnlistableFoldersAreReportedAndKeepTheirDocuments) {
  dir.write("f/top.txt", "river");
  dir.write("f/sub/a.txt", "otter");
  dir.write("f/sub/deeper/b.txt", "heron");
  dir.write("f/other/c.txt", "kingfisher");
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  ASSERT_EQ(lib.scan().added, 4);
  const std::string folder = root() + "/f";

  struct Case {
    std::string failing;  // the directory whose listing fails
    int error;
    bool recursive;
  };
  const Case cases[] = {
      {folder + "/sub", EACCES, true},
      {folder + "/sub", EIO, true},
      {folder + "/sub", EMFILE, true},
      {folder, EACCES, true},  // the registered folder itself
      {folder, EIO, false},    // and as a folder without subfolders
  };
  const std::set<std::string> all = {"top.txt", "a.txt", "b.txt", "c.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + " " + std::strerror(c.error));
    lib.add_folder(folder, c.recursive);
    ListingFault fault([&](const std::string& d) { return d == c.failing ? c.error : 0; });
    const auto r = lib.scan();
    const std::string expected =
        "Cannot list the folder " + c.failing + ": " + std::strerror(c.error);
    EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), expected), r.errors.end())
        << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.removed, 0);
    EXPECT_EQ(stored_names(lib), all);
  }
  lib.add_folder(folder, true);
  // A file that really went from a folder that can be listed still goes.
  fs::remove(dir / "f/other/c.txt");
  fs::remove(dir / "f/sub/a.txt");
  {
    ListingFault fault([&](const std::string& d) { return d == folder + "/sub" ? EACCES : 0; });
    EXPECT_EQ(lib.scan().removed, 1);
    EXPECT_EQ(stored_names(lib), (std::set<std::string>{"top.txt", "a.txt", "b.txt"}));
  }
  // Once the folder can be listed again, what went from it is dropped too.
  const auto r = lib.scan();
  EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(stored_names(lib), (std::set<std::string>{"top.txt", "b.txt"}));
}

TEST_F(PrivateLibraryTest, RemovedFolderGetsNothingBackFromAnotherProcessesScan) {
  for (int i = 0; i < 60; ++i)
    dir.write("f/n" + std::to_string(i) + ".txt", "marsh " + std::to_string(i));
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  const std::string folder = lib.folders()[0].first;
  // Another process's view of the same file: its own Store and write lock.
  Library other(data / "library.sqlite3", kOffline);
  std::future<int> removal;
  const auto r = lib.scan([&](const Progress& p) {
    if (p.phase != ScanPhase::kReading) return;
    if (!removal.valid()) {
      removal = std::async(std::launch::async, [&] {
        const int n = other.remove_folder(folder);
        other.close();
        return n;
      });
    } else {
      // The removal waits for one of this scan's commits (every half second):
      // the scan is paced meanwhile, so that it is still running then.
      removal.wait_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(removal.valid());
  removal.get();
  EXPECT_LT(r.added, 60);
  EXPECT_TRUE(lib.folders().empty());
  EXPECT_TRUE(lib.store().documents().empty());
  EXPECT_EQ(test::text_scalar(lib.store(), "PRAGMA integrity_check"), "ok");
}

TEST_F(PrivateLibraryTest, StoreRefusesADocumentOfAnUnregisteredFolderInItsOwnTransaction) {
  Store& store = lib.store();
  Store other(data / "library.sqlite3");
  store.add_folder("/docs");
  DocumentInput doc = test::make_doc("/docs/a.txt", "/docs", {"alpha beta"});
  doc.only_in_registered_folder = true;
  EXPECT_GT(store.upsert_document(doc), 0);
  EXPECT_EQ(other.remove_folder("/docs"), 1);
  // The check reads the folder row inside the write, not before it.
  EXPECT_EQ(store.upsert_document(doc), 0);
  EXPECT_TRUE(store.documents().empty());
  // Left over from a removal that died halfway: the next scan's start clears it.
  doc.only_in_registered_folder = false;
  store.upsert_document(doc);
  EXPECT_EQ(lib.scan().removed, 0);
  EXPECT_TRUE(store.documents().empty());
  other.close();
}

TEST_F(PrivateLibraryTest, RemovalDuringAFirstScanLeavesTheIndexBuildToTheScan) {
  dir.write("a/one.txt", "pelican");
  dir.write("a/two.txt", "cormorant");
  for (int i = 0; i < 40; ++i)
    dir.write("z/n" + std::to_string(i) + ".txt", "gannet " + std::to_string(i));
  ASSERT_TRUE(lib.add_folder((dir / "a").string()));
  ASSERT_TRUE(lib.add_folder((dir / "z").string()));
  const std::string first = lib.folders()[0].first;
  std::future<std::pair<int, std::string>> removal;  // (documents, postings_term present)
  std::atomic<bool> removed{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  lib.scan([&](const Progress& p) {
    if (p.phase != ScanPhase::kReading || p.filename.rfind("n", 0) != 0) return;
    if (!removal.valid()) {
      // As the window's interface thread would.
      removal = std::async(std::launch::async, [&] {
        const int n = lib.remove_folder(first);
        const std::string index = test::text_scalar(
            lib.store(), "SELECT count(*) FROM sqlite_schema WHERE name = 'postings_term'");
        removed = true;
        lib.close();
        return std::make_pair(n, index);
      });
    }
    while (p.current > 20 && !removed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  const auto [documents, index] = removal.get();
  EXPECT_EQ(documents, 2);
  EXPECT_EQ(index, "0");  // still deferred: nothing was built on the removing thread
  EXPECT_EQ(lib.folders().size(), 1u);
  EXPECT_EQ(lib.store().documents().size(), 40u);
  EXPECT_TRUE(lib.search("pelican").empty());
  EXPECT_EQ(lib.search("gannet", 50).size(), 40u);
  EXPECT_EQ(test::text_scalar(lib.store(), "PRAGMA integrity_check"), "ok");
}

TEST_F(PrivateLibraryTest, QueriesWithMoreTermsThanOneStatementTakesGiveResults) {
  dir.write("f/a.txt", "The albatross glides over the southern ocean.");
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  lib.scan();
  std::string query = "albatross";
  for (int i = 0; i < 40'000; ++i) query += " w" + std::to_string(i);
  const auto hits = lib.search(query, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path.substr(hits[0].path.rfind('/') + 1), "a.txt");
}

}  // namespace
}  // namespace tarnwick::core
