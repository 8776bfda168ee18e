// A scan of files made to make it run away: each is read within its bounds,
// the scan goes on, and what can be kept is indexed.

#include <gtest/gtest.h>

#include <string>

#include "core/text/chunk.h"
#include "core/library/library.h"
#include "core/store_support.h"
#include "core/readers/text_readers.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string words(std::size_t n, const std::string& stem) {
  std::string out;
  for (std::size_t k = 0; out.size() < n; ++k) out += stem + std::to_string(k % 997) + " ";
  return out.substr(0, n - 1) + "z";
}

std::int64_t of_doc(Store& store, const std::string& sql, const std::string& name) {
  return test::scalar(
      store, sql + " WHERE doc_id = (SELECT id FROM documents WHERE path LIKE '%/" + name + "')");
}

TEST(CraftedScan, EveryFileStaysWithinItsBounds) {
  TempDir dir;
  TempDir data;
  // A table whose header of 20 wide columns repeats in every row of "1".
  std::string table;
  for (int c = 0; c < 20; ++c)
    table += (c ? "," : "") + words(2000, "head" + std::to_string(c) + "x");
  table += "\n";
  for (int r = 0; r < 200; ++r) table += "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n";
  const fs::path csv = dir.write("f/table.csv", table);
  // 300 KB on one line without a sentence end.
  dir.write("f/line.txt", words(300'000, "lineword"));
  // A document that unpacks to 3 MiB, past the 1 MiB limit.
  const std::string para = "<w:p><w:t>" + words(200, "bomb") + "</w:t></w:p>";
  std::string xml;
  while (xml.size() < (3u << 20)) xml += para;
  testing::write_zip(dir / "f/bomb.docx", {{"word/document.xml", xml}});
  ASSERT_LT(fs::file_size(dir / "f/bomb.docx"), 1u << 20);
  testing::write_zip(dir / "f/book.epub", {{"c1.xhtml", "<p>" + words(5000, "chapter") + "</p>"}});

  Library lib(data / "library.sqlite3",
              {{"answer_backend", "off"}, {"dense_enabled", false}, {"max_file_mb", 1}});
  ASSERT_TRUE(lib.add_folder((dir / "f").string()));
  const ScanResult r = lib.scan();
  EXPECT_EQ(r.added, 3) << r.summary_line();
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0],
            "bomb.docx: TooLarge: the archive unpacks to more than 1 MiB, the file size limit");

  Store& store = lib.store();
  // The table's passages hold at most its bounded body and their overlaps.
  const std::int64_t table_text =
      of_doc(store, "SELECT sum(length(text)) FROM chunks", "table.csv");
  EXPECT_GT(table_text, 0);
  EXPECT_LE(table_text, static_cast<std::int64_t>(kTableGrowth * fs::file_size(csv) * 5 / 4));
  // Its header cells are longer than any column name: the body is held to
  // the file's size, so each word of the header is indexed once (in two
  // passages at most, where passages overlap), not once per row.
  EXPECT_LE(table_text, static_cast<std::int64_t>(fs::file_size(csv) * 5 / 4));
  EXPECT_GT(test::scalar(store, "SELECT count(*) FROM vocab WHERE term LIKE 'head%'"), 1000);
  EXPECT_LE(test::scalar(store, "SELECT max(df) FROM vocab WHERE term LIKE 'head%'"), 2);
  // No passage of the line grows past a bounded size, and its words are found.
  const std::int64_t longest = of_doc(store, "SELECT max(length) FROM chunks", "line.txt");
  EXPECT_LE(longest, static_cast<std::int64_t>(2 * kTargetChars + kOverlapChars + kMinChars + 6));
  EXPECT_GT(of_doc(store, "SELECT count(*) FROM chunks", "line.txt"), 200);
  EXPECT_FALSE(lib.search("lineword996").empty());
  EXPECT_FALSE(lib.search("chapter5").empty());
  EXPECT_EQ(test::text_scalar(store, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarnwick::core
