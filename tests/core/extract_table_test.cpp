// The table reader and its lenient CSV parser.

#include <gtest/gtest.h>

#include <string>

#include "core/readers/csv.h"
#include "core/base/error.h"
#include "core/readers/extract.h"
#include "core/readers/text_readers.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// Each case compares the whole record list, so it fixes the number of records as well as how
// fields split. Quotes are lenient and never raise an error. A quote inside an unquoted field is
// kept as text, text after a closing quote is joined on, and an unclosed quote takes the rest of
// the input. A run of carriage returns ends a record when it is followed by a line feed or by the
// end of the input, so "a\r\r\nb\r" gives two records.
TEST(Csv, RecordsAndLeniency) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<CsvRecord> records;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"empty lines are empty records", "a\n\nb\r\n\r\n", {{"a"}, {}, {"b"}, {}}},
      {"last line without a line feed", "a,b\nc,", {{"a", "b"}, {"c", ""}}},
      {"nothing is trimmed", " a , b ", {{" a ", " b "}}},
      {"quoted delimiters, line breaks, doubled quotes",
       "\"x, y\",\"one\ntwo\",\"say \"\"hi\"\"\"\n",
       {{"x, y", "one\ntwo", "say \"hi\""}}},
      {"quote inside an unquoted field", "ab\"c\"d,e", {{"ab\"c\"d", "e"}}},
      {"text after a closing quote joins the field", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"unclosed quoted field runs to the end", "a,\"b\nc,d\n", {{"a", "b\nc,d\n"}}},
      {"carriage returns before a line feed", "a\r\r\nb\r", {{"a"}, {"b"}}},
      {"carriage return inside quotes", "\"a\rb\"\n", {{"a\rb"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_csv(c.in, ','), c.records) << c.what;
  // With a tab delimiter the comma is plain text, so "b,c" stays one field.
  EXPECT_EQ(parse_csv("a\tb,c\n", '\t'), (std::vector<CsvRecord>{{"a", "b,c"}}));
}

// A carriage return followed by any other text raises an Error of kind kCsvError and does not
// start a new record. This holds after a complete CRLF row and after a closing quote too.
TEST(Csv, FailsOnACarriageReturnFollowedByText) {
  for (const char* in : {"a\rb\rc\r", "a,b\r\nc\rd\n", "\"q\"\rx"}) {
    try {
      parse_csv(in, ',');
      ADD_FAILURE() << "parsed: " << in;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::kCsvError);
    }
  }
}

// The limit is inclusive: a field of exactly kCsvFieldLimit characters parses, and one more
// character throws.
TEST(Csv, RefusesAnOverlongField) {
  const std::string ok(kCsvFieldLimit, 'x');
  EXPECT_EQ(parse_csv(ok, ',').at(0).at(0).size(), kCsvFieldLimit);
  EXPECT_THROW(parse_csv(ok + "x", ','), Error);
  // Limits count code points, not bytes.
  std::string accents;
  // Each é takes two UTF-8 bytes, so this field holds twice kCsvFieldLimit bytes but only
  // kCsvFieldLimit code points, and it must still parse.
  for (std::size_t i = 0; i < kCsvFieldLimit; ++i) accents += "\u00E9";
  EXPECT_NO_THROW(parse_csv(accents, ','));
}

// The first record is the header. Each later row becomes "header: value" pairs joined by " · ",
// and rows are joined by line feeds. Cells are stripped and empty values are dropped. A row left
// with no value is dropped, and cells beyond the header's width are dropped. When no row survives,
// the body is the header cells joined by spaces. An empty first line leaves no columns, so
// "Ada,London" yields nothing and the body is empty.
TEST(TableBody, PairsEachValueWithItsColumn) {
  struct Case {
    const char* what;
    std::string raw;
    std::string body;
  };
  const Case cases[] = {
      {"example", "name,city\nAda,London\n,Paris\n", "name: Ada \u00B7 city: London\ncity: Paris"},
      {"header only", "name,city\n", "name city"},
      {"only empty rows", "name,city\n,\n \n", "name city"},
      {"extra cells dropped, empty header cell", "a,,b\n1,2,3,4\n", "a: 1 \u00B7 : 2 \u00B7 b: 3"},
      {"cells stripped", " name , city \n Ada ,  \n", "name: Ada"},
      {"empty first line", "\nAda,London\n", ""},
      {"header of empty cells joined by spaces", ",x,\n", " x "},
      {"multi-line value kept as is", "note\n\"line one\nline two\"\n", "note: line one\nline two"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_body(c.raw, ','), c.body) << c.what;
}

TEST(TableReader, OneBlockTitledByFileName) {
  TempDir dir;
  // The title is the file stem with the underscore turned into a space. The "# " in the header
  // stays part of the column name, and CRLF line ends parse as row ends.
  Extracted csv = extract(dir.write("people_list.csv", "# name,city\r\nAda,London\r\n"));
  EXPECT_EQ(csv.title, "people list");
  ASSERT_EQ(csv.blocks.size(), 1u);
  EXPECT_EQ(csv.blocks[0], (Block{"# name: Ada \u00B7 city: London", std::nullopt}));
  EXPECT_FALSE(csv.error.has_value());

  // The upper-case ".TSV" still selects the tab delimiter, so "b,c" is one column.
  Extracted tsv = extract(dir.write("data.TSV", "a\tb,c\n1\t2,3\n"));
  EXPECT_EQ(tsv.blocks.at(0).text, "a: 1 \u00B7 b,c: 2,3");

  // "\n\n" parses into empty records, so the body is empty but one block is still produced. A
  // zero-byte file below yields no block at all.
  Extracted blank = extract(dir.write("blank.csv", "\n\n"));
  ASSERT_EQ(blank.blocks.size(), 1u);
  EXPECT_EQ(blank.blocks[0].text, "");
  EXPECT_FALSE(blank.error.has_value());

  Extracted empty = extract(dir.write("empty.csv", ""));
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.title, "empty");
}

TEST(TableReader, RowsEndingInCarriageReturnsAloneFail) {
  TempDir dir;
  // Rows ended by lone carriage returns hit kCsvError. extract returns that as error text starting
  // "CsvError: " and does not throw, still giving a title and no blocks.
  Extracted e = extract(dir.write("old_mac.csv", "name,city\rAda,London\r"));
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->rfind("CsvError: ", 0), 0u) << *e.error;
  EXPECT_EQ(e.title, "old mac");
  EXPECT_TRUE(e.blocks.empty());
}

}  // namespace
}  // namespace tarnwick::core
