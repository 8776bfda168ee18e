// Readers stay bounded by their input and by the file size limit, whatever a
// file is made to hold: tables whose rows repeat a huge header, records of
// countless fields, archives that unpack to gigabytes or hold countless
// members, members that hold more than they declare.

#include <gtest/gtest.h>

#include <string>

#include "core/readers/csv.h"
#include "core/base/error.h"
#include "core/readers/extract.h"
#include "core/readers/package_readers.h"
#include "core/readers/text_readers.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::Members;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_zip;

std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    out.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(TableBounds, BodyIsCutAtARecordWithinItsRoom) {
  // Three columns of 1,000 characters over rows of "1": each row's line
  // repeats the whole header (3,017 bytes), the file is 4,203 bytes.
  const std::string cell(1000, 'h');
  std::string raw = cell + "," + cell + "," + cell + "\n";
  for (int i = 0; i < 200; ++i) raw += "1,1,1\n";
  ASSERT_EQ(raw.size(), 4203u);
  const std::string line = cell + ": 1 \u00B7 " + cell + ": 1 \u00B7 " + cell + ": 1";
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::size_t lines;
  };
  const Case cases[] = {
      {"bounded by a multiple of the input", kDefaultMaxBytes, 11},  // 8 x 4,203 bytes
      {"bounded by the limit", 10'000, 3},
      {"a limit that fits exactly", 3 * line.size() + 2, 3},
  };
  for (const Case& c : cases) {
    const std::string body = table_body(raw, ',', c.limit);
    EXPECT_LE(body.size(), std::min<std::uint64_t>(c.limit, kTableGrowth * raw.size())) << c.what;
    const auto lines = lines_of(body);
    EXPECT_EQ(lines.size(), c.lines) << c.what;
    for (const std::string& l : lines) EXPECT_EQ(l, line) << c.what;  // whole records only
  }
  // When not even the first row fits, the header cells that fit are shown.
  EXPECT_EQ(table_body("name,city\n" + std::string(500, 'x') + ",y\n", ',', 12), "name city");

  // Through the reader, the document keeps the rows up to the cap.
  TempDir dir;
  const Extracted e = extract(dir.write("wide.csv", raw));
  ASSERT_EQ(e.blocks.size(), 1u);
  EXPECT_FALSE(e.error.has_value());
  EXPECT_EQ(lines_of(e.blocks[0].text).size(), 11u);
}

// A header cell longer than any column name would be (kLongHeaderCell bytes)
// holds the body to the size of the table's text, so such a header is
// indexed about once instead of once per row; a header of ordinary cells
// keeps the room of kTableGrowth times the text.
TEST(TableBounds, AHeaderWithAHugeCellIsHeldToTheTextsSize) {
  struct Case {
    std::size_t cell;
    std::uint64_t growth;
  };
  for (const Case c : {Case{kLongHeaderCell, kTableGrowth}, Case{kLongHeaderCell + 1, 1},
                       Case{40 * kLongHeaderCell, 1}}) {
    SCOPED_TRACE(c.cell);
    std::string raw = std::string(c.cell, 'h') + ",b\n";
    for (int i = 0; i < 400; ++i) raw += "1,2\n";
    const std::string line = std::string(c.cell, 'h') + ": 1 \u00B7 b: 2";
    const std::size_t room = std::min<std::size_t>(c.growth * raw.size(), kDefaultMaxBytes);
    const std::size_t fit = (room + 1) / (line.size() + 1);
    const std::string body = table_body(raw, ',');
    EXPECT_LE(body.size(), room);
    const auto lines = lines_of(body);
    EXPECT_EQ(lines.size(), std::min<std::size_t>(fit, 400));
    for (const std::string& l : lines) EXPECT_EQ(l, line);
  }
}

TEST(TableBounds, FieldsPerRecordAreCapped) {
  std::string many;
  for (std::size_t i = 0; i < kCsvMaxFields + 500; ++i) many += "v,";
  const auto records = parse_csv(many + "\nnext,row\n", ',');
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), kCsvMaxFields);
  EXPECT_EQ(records[1], (CsvRecord{"next", "row"}));
}

TEST(PackageBounds, UnpackedBytesAreBoundedByTheLimit) {
  TempDir dir;
  const std::string words = "<p>" + std::string(60'000, 'a') + "</p>";
  const auto docx = dir / "big.docx";
  write_zip(docx, {{"word/document.xml", words + words}});
  const auto pptx = dir / "big.pptx";
  write_zip(pptx, {{"ppt/slides/slide1.xml", words},
                   {"ppt/media/image1.png", std::string(500'000, 'x')},
                   {"ppt/slides/slide2.xml", words}});
  const auto epub = dir / "big.epub";
  write_zip(epub, {{"a.xhtml", words}, {"b.xhtml", words}, {"cover.jpg", std::string(9, 'x')}});
  for (const auto& path : {docx, pptx, epub}) {
    const std::string name = path.filename().string();
    // About 120 KB to unpack, only the members the reader reads counting.
    EXPECT_EQ(packaged_read_bound(path, kDefaultMaxBytes), 2 * words.size()) << name;
    EXPECT_EQ(packaged_read_bound(path, 100'000), 100'000u) << name;
    EXPECT_FALSE(extract(path, 200'000).error.has_value()) << name;
    const Extracted e = extract(path, 100'000);
    EXPECT_TRUE(e.blocks.empty()) << name;
    EXPECT_EQ(e.error.value_or(""),
              "TooLarge: the archive unpacks to more than 100000 bytes, the file size limit")
        << name;
  }
  EXPECT_EQ(extract(docx, 1 << 20).error.value_or(""), "");
  EXPECT_EQ(packaged_read_bound(dir.write("not.docx", "not an archive"), 1 << 20), 0u);
  EXPECT_EQ(packaged_read_bound(dir.write("plain.txt", "text"), 1 << 20), 0u);
}

TEST(PackageBounds, AMemberHoldingMoreThanItDeclaresIsDamaged) {
  TempDir dir;
  const auto path = dir / "liar.docx";
  const std::string xml = "<w:p>" + std::string(5000, 'z') + "</w:p>";
  write_zip(path, {{"word/document.xml", xml}}, /*store=*/true);
  // The central directory claims 100 bytes; the local header is left alone.
  std::string bytes = read_file(path);
  const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  bytes.replace(central + 24, 4, std::string("\x64\0\0\0", 4));
  dir.write("liar.docx", bytes);
  EXPECT_EQ(packaged_read_bound(path, 1 << 20), 100u);
  const Extracted e = extract(path);
  EXPECT_TRUE(e.blocks.empty());
  EXPECT_EQ(e.error.value_or(""),
            "BadZipFile: 'word/document.xml': holds more data than the archive declares");
}

// Little-endian fields of a ZIP header.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
  }
}

// A ZIP64 archive of `n` empty stored members named with extension `ext`,
// written directly: libzip takes
// far longer to write that many.
std::string empty_members_zip(std::size_t n, const std::string& ext) {
  std::string local, central;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "m" + std::to_string(i) + ext;
    const std::size_t offset = local.size();
    put(local, 0x04034b50, 4);
    put(local, 20, 2);
    put(local, 0, 4);     // flags, stored
    put(local, 0, 2);     // time
    put(local, 0x21, 2);  // 1 January 1980
    put(local, 0, 12);    // check sum and sizes of an empty member
    put(local, name.size(), 2);
    put(local, 0, 2);
    local += name;
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, 0, 4);
    put(central, 0, 2);
    put(central, 0x21, 2);
    put(central, 0, 12);
    put(central, name.size(), 2);
    put(central, 0, 8);  // extra, comment, disk, internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset, 4);
    central += name;
  }
  std::string out = local + central;
  const std::size_t end64 = out.size();
  put(out, 0x06064b50, 4);
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 8);  // disks
  put(out, n, 8);
  put(out, n, 8);
  put(out, central.size(), 8);
  put(out, local.size(), 8);
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, end64, 8);
  put(out, 1, 4);
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, 0xFFFF, 2);
  put(out, 0xFFFF, 2);
  put(out, 0xFFFFFFFF, 4);
  put(out, 0xFFFFFFFF, 4);
  put(out, 0, 2);
  return out;
}

TEST(PackageBounds, MembersAreCappedAndReadByIndex) {
  TempDir dir;
  // Every member is read, by its index, in name order.
  Members members;
  for (std::size_t i = 0; i < 1000; ++i) {
    members.emplace_back("c" + std::to_string(20'000 - i) + ".htm",
                         i % 100 == 0 ? "<p>n" + std::to_string(i) + "</p>" : " ");
  }
  const auto book = dir / "book.epub";
  write_zip(book, members, /*store=*/true);
  const Extracted e = extract(book);
  EXPECT_FALSE(e.error.has_value()) << e.error.value_or("");
  ASSERT_EQ(e.blocks.size(), 10u);
  EXPECT_EQ(e.blocks.front().text, "n900");
  EXPECT_EQ(e.blocks.back().text, "n0");

  // Up to the cap an archive opens (its members are no content documents, so
  // the test need not read them all); past it, it is refused before any
  // member is read.
  const auto full = dir.write("full.epub", empty_members_zip(kMaxZipMembers, ".css"));
  const Extracted at_cap = extract(full);
  EXPECT_FALSE(at_cap.error.has_value()) << at_cap.error.value_or("");
  EXPECT_TRUE(at_cap.blocks.empty());
  const auto over = dir.write("over.epub", empty_members_zip(kMaxZipMembers + 1, ".htm"));
  EXPECT_EQ(extract(over).error.value_or(""),
            "TooLarge: the archive holds 65536 members, more than the 65535 that are read");
  EXPECT_EQ(packaged_read_bound(over, 1 << 20), 0u);
}

}  // namespace
}  // namespace tarnwick::core
