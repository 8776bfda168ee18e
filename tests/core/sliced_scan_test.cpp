// A scan that stores large documents in slices stores what a scan storing
// them whole does, and a cancel while such a document is being written keeps
// the version stored before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/library/library.h"
#include "library_test_access.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

// About 25 passages of prose under headings; `version` changes its words.
std::string long_text(int version) {
  std::string out;
  for (int part = 0; part < 12; ++part) {
    out += "# Part " + std::to_string(part) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      for (int s = 0; s < 6; ++s) {
        out += "Sentence " + std::to_string(s) + " of paragraph " + std::to_string(p) +
               " speaks of word" + std::to_string((part * 7 + p * 3 + s) % 41) + " in version" +
               std::to_string(version) + ". ";
      }
      out += "\n\n";
    }
  }
  return out;
}

std::string table_text() {
  std::string out = "name,city,count\n";
  for (int r = 0; r < 300; ++r) {
    out += "person" + std::to_string(r % 37) + ",town" + std::to_string(r % 11) + "," +
           std::to_string(r) + "\n";
  }
  return out;
}

void set_mtime(const fs::path& p, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::int64_t passages_of(Library& lib, const std::string& name) {
  return test::scalar(lib.store(),
                      "SELECT chunk_count FROM documents WHERE path LIKE '%/" + name + "'");
}

// Every stored row (ids included) is the same whether the large documents
// were cut, counted and written three passages at a time or whole; a cancel
// that comes while the large text is being written leaves its earlier
// version, and the next scan stores the new one as a whole write would.
TEST(SlicedScan, StoresWhatAWholeWriteStoresAndACancelKeepsTheEarlierVersion) {
  TempDir dir;
  TempDir data;
  const fs::path text = dir.write("f/big.txt", long_text(1));
  dir.write("f/table.csv", table_text());
  dir.write("f/small.txt", "A short note about word3.");
  Library whole(data / "whole.sqlite3", kOffline);
  Library sliced(data / "sliced.sqlite3", kOffline);
  LibraryTestAccess::set_slicing(sliced, 2000, 3);
  for (Library* lib : {&whole, &sliced}) {
    ASSERT_TRUE(lib->add_folder((dir / "f").string()));
    const ScanResult r = lib->scan();
    EXPECT_EQ(r.added, 3) << r.summary_line();
  }
  EXPECT_GT(passages_of(sliced, "big.txt"), 9) << "written in several slices";
  EXPECT_GT(passages_of(sliced, "table.csv"), 3);
  const auto first = test::stored_rows(sliced.store());
  EXPECT_EQ(first, test::stored_rows(whole.store()));
  test::expect_invariants(sliced.store());

  dir.write("f/big.txt", long_text(2) + "An added closing paragraph.");
  set_mtime(text, 2'000'000'000);
  const ScanResult cancelled = sliced.scan([&](const Progress& p) {
    if (p.phase == ScanPhase::kReading && p.filename == "big.txt") sliced.cancel();
  });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.changed(), 0) << cancelled.summary_line();
  EXPECT_EQ(test::stored_rows(sliced.store()), first) << "the earlier version stays";
  EXPECT_FALSE(sliced.search("version1").empty());

  for (Library* lib : {&whole, &sliced}) {
    const ScanResult r = lib->scan();
    EXPECT_EQ(r.updated, 1) << r.summary_line();
  }
  EXPECT_EQ(test::stored_rows(sliced.store()), test::stored_rows(whole.store()));
  EXPECT_TRUE(sliced.search("version1").empty());
  EXPECT_FALSE(sliced.search("version2").empty());
  test::expect_invariants(sliced.store());
}

}  // namespace
}  // namespace tarnwick::core
