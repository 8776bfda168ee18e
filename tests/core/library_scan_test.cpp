// The scan on real temporary folders.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "core/library/file_hash.h"
#include "core/library/library.h"
#include "extract_fixtures.h"
#include "library_test_access.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Shared base settings for every Library in this file; tests copy the map, change single keys, and
// later restore it with update_config(kOffline).
const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

// Sets a file's modification time to `seconds` since the epoch.
void set_mtime(const fs::path& p, double seconds) {
  // Sets both access and modification time, following symlinks because the flags are 0. The
  // fraction goes into nanoseconds, e.g. 1.25 gives tv_sec 1 and tv_nsec 250000000.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9);
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keeps only the text after the last '/', so equal file names from different folders collapse into
// one set entry. A path without '/' gives npos + 1 == 0, which is the whole path.
std::set<std::string> stored_names(Library& lib) {
  std::set<std::string> names;
  for (const auto& d : lib.store().documents()) names.insert(d.path.substr(d.path.rfind('/') + 1));
  return names;
}

// The database lives in data, apart from the scanned tree in dir, so it never becomes a candidate.
// lib is declared after both directories, so it is built after they exist and destroyed before
// they are removed.
class ScanTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  Library lib{data / "library.sqlite3", kOffline};
};

// With no folders the scan sends exactly one progress report, kDone, and no kScanning step.
TEST_F(ScanTest, EmptyLibraryReportsDoneOnce) {
  std::vector<Progress> reports;
  const auto r = lib.scan([&](const Progress& p) { reports.push_back(p); });
  EXPECT_EQ(r.changed() + r.unchanged + r.failed, 0);
  EXPECT_EQ(r.summary_line(), "Up to date. 0 files checked.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, ScanPhase::kDone);
  EXPECT_EQ(reports[0].message, "Up to date. 0 files checked.");
}

TEST_F(ScanTest, WalkRulesAndIncrementalRescan) {
  dir.write("notes/a.txt", "Alpha beta gamma.");
  dir.write("notes/B.MD", "# Heading\n\nDelta epsilon.");
  dir.write("notes/.hidden.txt", "hidden words");
  dir.write("notes/e.bin", "binary");
  dir.write("notes/sub/d.txt", "Nested file.");
  dir.write("notes/node_modules/x.txt", "skipped dir");
  dir.write("notes/.git/y.txt", "skipped dir");
  dir.write("notes/empty.txt", "");
  dir.write("outside/linked.txt", "linked file");
  dir.write("outside/deep/z.txt", "linked dir");
  fs::create_symlink(dir / "outside/linked.txt", dir / "notes/link.txt");
  fs::create_directory_symlink(dir / "outside/deep", dir / "notes/dirlink");
  // A FIFO named like a text file; opening it for reading would wait for a writer.
  ASSERT_EQ(mkfifo((dir / "notes/pipe.txt").c_str(), 0644), 0);  // must not block the scan
  // The path contains "..", and the registered folder is stored in canonical form, as the next
  // line checks.
  ASSERT_TRUE(lib.add_folder((dir / "notes/../notes").string()));
  EXPECT_EQ(lib.folders()[0].first, fs::canonical(dir / "notes").string());

  std::vector<Progress> reports;
  auto r = lib.scan([&](const Progress& p) { reports.push_back(p); });
  // The five are a.txt, B.MD (the upper-case extension is accepted), d.txt, empty.txt and
  // link.txt. Left out: the hidden file, e.bin, node_modules, .git, the pipe, and z.txt reached
  // only through the directory link.
  EXPECT_EQ(r.added, 5) << r.summary_line();
  EXPECT_EQ(stored_names(lib),
            (std::set<std::string>{"a.txt", "B.MD", "d.txt", "empty.txt", "link.txt"}));
  EXPECT_EQ(reports.front().phase, ScanPhase::kScanning);
  EXPECT_EQ(reports.front().message, "Looking through notes");
  EXPECT_EQ(reports.back().phase, ScanPhase::kDone);
  // Files of a directory come before those of its subdirectories.
  std::vector<std::string> reading;
  for (const auto& p : reports) {
    if (p.phase == ScanPhase::kReading) {
      reading.push_back(p.filename);
      // total 6 is the five stored files plus the pipe, which is counted as a candidate but never
      // read.
      EXPECT_EQ(p.total, 6);  // the pipe is a candidate but has no readable metadata
    }
  }
  // d.txt sits in sub/, so under this walk order it is read last.
  EXPECT_EQ(reading.back(), "d.txt");

  // Nothing changed since the last scan, so all five count as checked and none is read.
  r = lib.scan();
  EXPECT_EQ(r.summary_line(), "Up to date. 5 files checked.");

  // Modification time 0.9 s off: unchanged; 1.0 s off: read again.
  const auto a = fs::canonical(dir / "notes/a.txt");
  const double stored = lib.store().document_by_path(a.string())->mtime;
  // 0.9 s stays within the tolerance for comparing modification times; 1.0 s exceeds it, so a.txt
  // is read again.
  set_mtime(a, stored + 0.9);
  EXPECT_EQ(lib.scan().unchanged, 5);
  set_mtime(a, stored + 1.0);
  r = lib.scan();
  EXPECT_EQ(r.updated, 1);
  EXPECT_EQ(r.summary_line().rfind("1 updated in ", 0), 0u);

  fs::remove(dir / "notes/sub/d.txt");
  r = lib.scan();
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(stored_names(lib).contains("d.txt"));

  // Forced: every candidate is read again.
  r = lib.scan(nullptr, true);
  EXPECT_EQ(r.updated, 4);

  // Hidden files become candidates when skip_hidden is off, and vanish again.
  SettingsMap s = kOffline;
  // With skip_hidden off, .hidden.txt is taken, but .git stays excluded. Restoring kOffline drops
  // that one document again.
  s["skip_hidden"] = false;
  lib.update_config(s);
  r = lib.scan();
  EXPECT_TRUE(stored_names(lib).contains(".hidden.txt"));
  EXPECT_TRUE(stored_names(lib).contains("y.txt") == false);  // .git stays out
  lib.update_config(kOffline);
  EXPECT_EQ(lib.scan().removed, 1);
}

// A folder added without its subfolders takes its own files and links to
// files; a recursive walk takes anything that is not a directory.
TEST_F(ScanTest, CandidatesOfAFolderWithAndWithoutSubfolders) {
  dir.write("f/a.txt", "Alpha.");
  dir.write("f/sub/b.txt", "Beta.");
  dir.write("target.txt", "Target.");
  fs::create_symlink(dir / "target.txt", dir / "f/link.txt");
  // A symlink whose target does not exist, so it has no readable file behind it.
  fs::create_symlink(dir / "missing.txt", dir / "f/broken.txt");
  ASSERT_EQ(mkfifo((dir / "f/pipe.txt").c_str(), 0644), 0);
  const std::string f = (dir / "f").string();
  const auto names = [&](bool recursive) {
    std::set<std::string> out;
    // Strips the folder and the following slash, leaving paths relative to f, such as "sub/b.txt".
    for (const auto& p : LibraryTestAccess::candidate_files(lib, f, recursive))
      out.insert(p.substr(f.size() + 1));
    return out;
  };
  // Without recursion only regular files and links to files count; the broken link and the pipe
  // are left out.
  EXPECT_EQ(names(false), (std::set<std::string>{"a.txt", "link.txt"}));
  // The recursive walk lists every non-directory entry, including the broken link and the pipe;
  // reading them then fails later.
  EXPECT_EQ(names(true),
            (std::set<std::string>{"a.txt", "link.txt", "broken.txt", "pipe.txt", "sub/b.txt"}));

  // A file whose link breaks leaves a folder without subfolders.
  ASSERT_TRUE(lib.add_folder(f, false));
  // Two documents: a.txt and link.txt.
  EXPECT_EQ(lib.scan().added, 2);
  fs::remove(dir / "target.txt");
  // Once target.txt is deleted, link.txt no longer points to a file, drops out of the candidates,
  // and its document is removed.
  EXPECT_EQ(lib.scan().removed, 1);
  EXPECT_EQ(stored_names(lib), std::set<std::string>{"a.txt"});
}

TEST_F(ScanTest, SizeLimitAndUnreadableFiles) {
  SettingsMap s = kOffline;
  s["max_file_mb"] = "1";
  lib.update_config(s);
  // 1 MB means 1,048,576 bytes. exact.txt at the limit is accepted; over.txt, one byte more, is
  // rejected.
  EXPECT_EQ(lib.max_bytes(), 1'048'576u);
  dir.write("f/exact.txt", std::string(1'048'576, 'a'));
  dir.write("f/over.txt", std::string(1'048'577, 'a'));
  for (int i = 0; i < 26; ++i) dir.write("f/bad" + std::to_string(i) + ".docx", "not a zip");
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  auto r = lib.scan();
  EXPECT_EQ(r.added, 1);
  // 27 failures are over.txt plus the 26 broken .docx files, but only 25 error messages are kept.
  EXPECT_EQ(r.failed, 27);
  ASSERT_EQ(r.errors.size(), 25u);
  EXPECT_NE(r.errors[0].find(".docx: "), std::string::npos) << r.errors[0];
  EXPECT_EQ(lib.skipped_documents().size(), 26u);
  EXPECT_EQ(r.summary_line().rfind("1 added, 27 skipped in ", 0), 0u);
  // Unreadable files are not tried again until they change; the large one always counts.
  r = lib.scan();
  // 27 unchanged are exact.txt plus the 26 unreadable files, which are remembered as skipped.
  // over.txt is checked by size again and fails again. The "Up to date" line does not mention
  // failures.
  EXPECT_EQ(r.unchanged, 27);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.summary_line(), "Up to date. 27 files checked.");

  // "lots" is not a number, so the scan throws. The next successful scan shows that the scan lock
  // was released by the failure.
  lib.update_config(SettingsMap{{"max_file_mb", "lots"}});
  EXPECT_THROW(lib.scan(), Error);
  // The scan lock was released by the failure.
  lib.update_config(kOffline);
  EXPECT_TRUE(lib.scan().errors.empty());
}

TEST_F(ScanTest, MissingFolderAndBadNames) {
  dir.write("gone/a.txt", "text");
  dir.write("names/ok.txt", "fine");
  // A file name holding a byte that is not valid UTF-8.
  dir.write(std::string("names/bad\xFF.txt"), "bad name");
  ASSERT_TRUE(lib.add_folder((dir / "gone").string()));
  ASSERT_TRUE(lib.add_folder((dir / "names").string()));
  lib.scan();
  fs::remove_all(dir / "gone");
  const auto r = lib.scan();
  // The missing-folder error comes first, then the bad file name.
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], "Folder is missing: " + fs::canonical(dir.path()).string() + "/gone");
  EXPECT_EQ(r.errors[1], "bad\xEF\xBF\xBD.txt: file name is not valid UTF-8");
  EXPECT_EQ(stored_names(lib).count("a.txt"), 1u);  // documents of a missing folder stay
  // add_folder rejects a path that does not exist and a path that is a regular file.
  EXPECT_FALSE(lib.add_folder((dir / "nowhere").string()));
  EXPECT_FALSE(lib.add_folder((dir / "names/ok.txt").string()));
}

TEST_F(ScanTest, CancelDuringWalkAndBetweenFolders) {
  for (int i = 0; i < 5; ++i) dir.write("a/f" + std::to_string(i) + ".txt", "words here");
  dir.write("b/g.txt", "more words");
  ASSERT_TRUE(lib.add_folder((dir / "a").string()));
  ASSERT_TRUE(lib.add_folder((dir / "b").string()));
  // A cancel issued before scan() starts does not stop the next scan.
  lib.cancel();  // a cancel before the scan begins is cleared by it
  std::vector<Progress> reports;
  auto r = lib.scan([&](const Progress& p) {
    reports.push_back(p);
    // Cancelling from the callback at file 2 stops the scan there, so folder b is never walked.
    if (p.phase == ScanPhase::kReading && p.current == 2) lib.cancel();
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.summary_line(), "Stopped after 2 files.");
  EXPECT_EQ(reports.back().phase, ScanPhase::kCancelled);
  for (const auto& p : reports) EXPECT_NE(p.message, "Looking through b");
  // Between folders: cancelled after the first folder's walk.
  r = lib.scan([&](const Progress& p) {
    // current reaches total at the last file of folder a, so the cancel takes effect before folder
    // b is walked.
    if (p.phase == ScanPhase::kReading && p.current == p.total) lib.cancel();
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(stored_names(lib).contains("g.txt"));
}

TEST_F(ScanTest, SecondScanRefusedAndRemovedFolderNotRefilled) {
  for (int i = 0; i < 3; ++i) dir.write("a/f" + std::to_string(i) + ".txt", "words");
  ASSERT_TRUE(lib.add_folder((dir / "a").string()));
  const std::string folder = lib.folders()[0].first;
  ScanResult inner;
  lib.scan([&](const Progress& p) {
    if (p.phase == ScanPhase::kReading && p.current == 1) {
      // get() blocks the callback until a second scan on another thread returns. Because the outer
      // scan still runs, that second scan is refused with an error.
      inner = std::async(std::launch::async, [&] { return lib.scan(); }).get();
      // Removing the folder in the middle of a scan leaves the store empty, so the running scan
      // does not store the rest of that folder's files.
      lib.remove_folder(folder);
    }
  });
  EXPECT_EQ(inner.errors, std::vector<std::string>{"A scan is already running."});
  EXPECT_TRUE(lib.store().documents().empty());
}

TEST_F(ScanTest, NestedFoldersAreReadUnderBoth) {
  dir.write("outer/inner/x.txt", "nested words");
  ASSERT_TRUE(lib.add_folder((dir / "outer").string()));
  ASSERT_TRUE(lib.add_folder((dir / "outer/inner").string()));
  // x.txt is under both registered folders and is counted once for each.
  EXPECT_EQ(lib.scan().added, 2);
  EXPECT_EQ(lib.scan().added, 2);
}

// Files are read on worker threads ahead of the thread that stores them; what
// is stored and reported must be exactly what reading one file after the other
// gives: same rows, same ids, same counts, progress in walk order.
TEST_F(ScanTest, ReadingAheadStoresWhatOneFileAfterAnotherWould) {
  const std::vector<std::string> words = {"river", "stone", "lamp", "quiet", "Ünïcode", "garden",
                                          "north", "paper", "signal", "window"};
  // Body length grows as 40 + 37·i words. Files with i % 3 != 0 go to a/ and odd i get .md: i = 0
  // gives docs/file0.txt with 40 words, i = 1 gives docs/a/file1.md with 77 words.
  for (int i = 0; i < 30; ++i) {
    std::string body = "# Part " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 40 + 37 * i; ++j) body += words[(i * 7 + j * 3) % words.size()] + " ";
    dir.write("docs/" + std::string(i % 3 ? "a/" : "") + "file" + std::to_string(i) +
                  (i % 2 ? ".md" : ".txt"),
              body);
  }
  dir.write("docs/page.html", "<html><title>Page</title><body><h1>Head</h1><p>lamp river</p>");
  dir.write("docs/table.csv", "name,place\nriver,north\nlamp,garden\n");
  dir.write("docs/broken.docx", "not a zip at all");
  dir.write("docs/big.txt", std::string(1'200'000, 'x'));
  dir.write("docs/nothing.txt", "");
  std::ofstream(dir / "docs/a/report.pdf", std::ios::binary)
      << testing::make_pdf({"First page about the river", "Second page: lamp and stone"});
  SettingsMap s = kOffline;
  s["max_file_mb"] = "1";
  lib.update_config(s);
  const std::string folder = fs::canonical(dir / "docs").string();
  ASSERT_TRUE(lib.add_folder(folder));

  std::vector<std::string> reading;
  const ScanResult r = lib.scan([&](const Progress& p) {
    if (p.phase == ScanPhase::kReading) reading.push_back(p.filename);
  });

  // The same work one file after the other through the plain path.
  TempDir other;
  // A second library with the same settings but its own database, filled one file at a time as the
  // reference.
  Library plain(other / "library.sqlite3", s);
  ASSERT_TRUE(plain.add_folder(folder));
  std::vector<std::string> expected_reading;
  int indexed = 0, failed = 0;
  for (const auto& path : LibraryTestAccess::candidate_files(plain, folder, true)) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    expected_reading.push_back(path.substr(path.rfind('/') + 1));
    // Mirrors the size limit: big.txt at 1,200,000 bytes is counted as failed without being read.
    if (st.st_size > 1'048'576) {
      ++failed;
      continue;
    }
    // The mtime with its fractional part, e.g. 5 s and 500000000 ns gives 5.5.
    const FileMeta meta{st.st_size, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9};
    (LibraryTestAccess::index_file(plain, path, folder, meta) == "indexed" ? indexed : failed) += 1;
  }
  EXPECT_EQ(reading, expected_reading);
  EXPECT_EQ(r.added, indexed);
  EXPECT_EQ(r.failed, failed);
  EXPECT_EQ(r.failed, 2) << "the broken package and the file over the limit";
  const auto rows = test::stored_rows(lib.store());
  const auto expected = test::stored_rows(plain.store());
  // The corpus must give over 400 rows, so the comparison covers much more than a handful.
  EXPECT_GT(rows.size(), 400u);
  ASSERT_EQ(rows.size(), expected.size());
  // Rows are compared in order, which also compares ids, not just content.
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "row " << i;
}

TEST(ScanResultTest, SummaryLines) {
  struct Case {
    ScanResult r;
    const char* want;
  };
  // Seconds round to whole numbers, with halves going to the even number: 0.4 gives 0, 2.5 gives
  // 2, 3.5 gives 4. The "Up to date" line omits failures. A cancelled result counts added plus
  // updated, 4 + 3 = 7.
  const Case cases[] = {
      {{.added = 3, .removed = 1, .failed = 2, .seconds = 0.4}, "3 added, 1 removed, 2 skipped in 0s"},
      {{.updated = 1, .seconds = 2.5}, "1 updated in 2s"},
      {{.added = 1, .seconds = 3.5}, "1 added in 4s"},
      {{.unchanged = 1, .failed = 4}, "Up to date. 1 files checked."},
      {{.added = 4, .updated = 3, .cancelled = true}, "Stopped after 7 files."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.summary_line(), c.want);
}

TEST(Sha256Test, DigestAndMissingFile) {
  TempDir dir;
  const auto p = dir.write("abc.txt", "abc");
  EXPECT_EQ(sha256(p, 1'048'576),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file makes sha256 throw rather than return an empty digest.
  EXPECT_THROW(sha256(dir / "missing", 1'048'576), Error);
}

}  // namespace
}  // namespace tarnwick::core
