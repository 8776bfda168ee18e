// extract: extension rules, dispatch, decoding, squashing, titles and the
// plain reader.

#include "core/readers/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/base/utf8.h"
#include "core/readers/reader_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// The extension is the last suffix only, dot included, and is lowercased even for non-ASCII
// letters (É becomes é). A name that is only a leading-dot word, or that ends in a dot, has no
// extension, and its stem is then the whole name. The dot in the folder name "dir.d" is ignored.
TEST(ExtractNames, ExtensionAndStem) {
  struct Case {
    const char* name;
    std::optional<std::string> ext;
    const char* stem;
  };
  const Case cases[] = {
      {"Notes.MD", ".md", "Notes"},
      {"archive.tar.gz", ".gz", "archive.tar"},
      {".bashrc", std::nullopt, ".bashrc"},
      {"draft.", std::nullopt, "draft."},
      {"README", std::nullopt, "README"},
      {"dir.d/Caf\u00C9.\u00C9T\u00C9", ".\u00E9t\u00E9", "Caf\u00C9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(path_stem(c.name), c.stem) << c.name;
  }
}

// kSupportedExts must equal the union of the four reader lists plus five formats with their own
// readers, hold 33 distinct entries and stay sorted. is_supported follows path_extension, so case
// is ignored, only ".gz" counts for "archive.tar.gz", and ".md" alone has no extension.
TEST(ExtractNames, SupportedSetIsTheUnionOfTheReaders) {
  std::set<std::string_view> all(kPlainExts.begin(), kPlainExts.end());
  all.insert(kCodeExts.begin(), kCodeExts.end());
  all.insert(kTableExts.begin(), kTableExts.end());
  all.insert(kHtmlExts.begin(), kHtmlExts.end());
  for (std::string_view e : {".pdf", ".rtf", ".docx", ".epub", ".pptx"}) all.insert(e);
  EXPECT_EQ(all.size(), 33u);
  EXPECT_EQ(std::set<std::string_view>(kSupportedExts.begin(), kSupportedExts.end()), all);
  EXPECT_TRUE(std::is_sorted(kSupportedExts.begin(), kSupportedExts.end()));

  EXPECT_TRUE(is_supported("/docs/Report.PDF"));
  EXPECT_TRUE(is_supported("script.R"));
  EXPECT_FALSE(is_supported("archive.tar.gz"));
  EXPECT_FALSE(is_supported("README"));
  EXPECT_FALSE(is_supported(".md"));
}

// Decoding tries UTF-8 first, then UTF-16 (a byte-order mark picks the byte order, otherwise
// little-endian), then Latin-1. For example, "caf\xE9" is not valid UTF-8 but has four bytes, so
// it reads as the little-endian units 0x6163 and 0xE966. The bytes 00 D8 61 62 fail UTF-8, and as
// UTF-16 they give a lone high surrogate, so they fall through to Latin-1. A UTF-8 mark is kept as
// U+FEFF.
TEST(ExtractDecode, FallsBackFromUtf8ToUtf16ToLatin1) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"utf-8 keeps its byte-order mark", "\xEF\xBB\xBF# Hi", "\uFEFF# Hi"},
      {"utf-16 little-endian with mark",
       std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6),
       "A\u00E9"},
      {"utf-16 big-endian with mark", std::string("\xFE\xFF\0A\0\xE9", 6), "A\u00E9"},
      {"utf-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\U0001F600"},
      // Latin-1 with an even number of bytes reads as UTF-16 little-endian.
      {"latin-1, even length", "caf\xE9", "\u6163\uE966"},
      {"latin-1, odd length", "caf\xE9!", "caf\u00E9!"},
      // An unpaired surrogate fails UTF-16 too.
      {"unpaired surrogate",
       std::string("\x00\xD8"
                   "ab",
                   4),
       std::string("\0\u00D8ab", 5)},
      {"ascii utf-16 without mark is valid utf-8", std::string("h\0i\0", 4),
       std::string("h\0i\0", 4)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.bytes), c.text) << c.what;
}

TEST(ExtractDecode, ByteLimitCanCutACharacter) {
  TempDir dir;
  // "ab" then U+00E9 as two bytes: cut after 3 bytes, the UTF-8 attempt fails
  // and the odd length rules out UTF-16.
  const auto p = dir.write("cut.txt", "ab\xC3\xA9");
  EXPECT_EQ(read_text(p, 3), "ab\u00C3");
  // With all four bytes the sequence is whole and decodes as UTF-8. A limit past the file size
  // reads the whole file, and a limit of zero reads nothing.
  EXPECT_EQ(read_text(p, 4), "ab\u00E9");
  EXPECT_EQ(read_text(p, 100), "ab\u00E9");
  EXPECT_EQ(read_text(p, 0), "");
}

// CRLF and lone CR become line feeds. Runs of spaces, tabs and no-break spaces become one space,
// and three or more line feeds become two, so "a\r\r\r\nb" gives three line feeds and then two.
// Leading and trailing white space, including U+3000 and U+2028, is trimmed from the whole text
// but not from each line. U+2003 is not touched.
TEST(ExtractSquash, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc"},
      {"a \t\u00A0 b", "a b"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\r\r\r\nb", "a\n\nb"},
      {"a \n \n \n b", "a \n \n \n b"},  // spaces break a run of line feeds
      {"\u3000 x \u2028", "x"},
      {"  line\n\tindented  \nend", "line\n indented \nend"},
      {"a\u2003\u2003b", "a\u2003\u2003b"},  // other spaces are left alone
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(squash(c.in), c.out) << c.in;
}

TEST(ExtractTitle, HeadingOrFileName) {
  struct Case {
    const char* path;
    std::string text;
    std::string title;
  };
  const std::string twelve = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n";
  // A heading is a line starting "# " after optional spaces, found within the first twelve lines;
  // "##" lines are skipped. It is trimmed at both ends but keeps its inner runs of spaces. U+001C
  // and U+2029 also start a new line. A leading byte-order mark, a word joined to "#", or an empty
  // "# " gives no heading. The fallback is the stem with underscores and hyphens turned into
  // spaces, or the whole file name when that leaves nothing.
  const Case cases[] = {
      {"notes.md", "  #  Project   Plan  \nbody", "Project   Plan"},
      {"notes.md", "## Section\n# Real", "Real"},
      {"notes.md", twelve + "# Twelfth", "Twelfth"},
      {"notes.md", twelve + "12\n# Thirteenth", "notes"},
      {"notes.md", "\uFEFF# Marked", "notes"},
      {"notes.md", "intro\x1c# After a separator", "After a separator"},
      {"notes.md", "intro\u2029# After a paragraph separator", "After a paragraph separator"},
      {"notes.md", "#hashtag\n# ", "notes"},
      {"dir/project_plan-final.txt", "", "project plan final"},
      {"dir/__-_.txt", "", "__-_.txt"},
      {"dir/.hidden", "", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_from(c.path, c.text), c.title) << c.text;

  // Titles are cut to 200 code points, not bytes. Both a heading of 300 characters and a file name
  // of 250 characters end at 200, and 210 two-byte é also end at 200.
  const std::string long_name(250, 'x');
  EXPECT_EQ(title_from("a.md", "# " + std::string(300, 'y')), std::string(200, 'y'));
  EXPECT_EQ(title_from(long_name + ".txt"), std::string(200, 'x'));
  std::string accents;
  for (int i = 0; i < 210; ++i) accents += "\u00E9";
  EXPECT_EQ(utf8::length(title_from("a.md", "# " + accents)), 200u);
}

TEST(Extract, UnsupportedAndMissingFiles) {
  TempDir dir;
  dir.write("photo.JPG", "x");
  dir.write("README", "# Read me");

  // The error names the lowercased extension and no blocks are produced, but the title still comes
  // from the stem, or from the whole name when there is no extension.
  Extracted jpg = extract(dir / "photo.JPG");
  EXPECT_EQ(jpg.error, "unsupported format (.jpg)");
  EXPECT_EQ(jpg.title, "photo");
  EXPECT_TRUE(jpg.blocks.empty());

  Extracted readme = extract(dir / "README");
  EXPECT_EQ(readme.error, "unsupported format (no extension)");
  EXPECT_EQ(readme.title, "README");

  // A missing file gives an error starting "FileNotFound: " whichever reader its extension
  // selects.
  for (const char* name : {"gone.txt", "gone.csv", "gone.html", "gone.rtf", "gone.docx",
                           "gone.pptx", "gone.epub", "gone.pdf"}) {
    Extracted e = extract(dir / name);
    ASSERT_TRUE(e.error.has_value()) << name;
    EXPECT_EQ(e.error->rfind("FileNotFound: ", 0), 0u) << *e.error;
    EXPECT_EQ(e.title, "gone");
    EXPECT_TRUE(e.blocks.empty());
  }
}

// Opening a FIFO for reading blocks until a writer appears, so this test only returns if extract
// refuses the pipe by its file type. The folder named "folder.txt" shows that a supported
// extension does not get past that check.
TEST(Extract, DirectoriesAndFifosAreRefusedWithoutBlocking) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);

  Extracted folder = extract(dir / "folder.txt");
  ASSERT_TRUE(folder.error.has_value());
  EXPECT_EQ(folder.error->rfind("IsADirectory: ", 0), 0u) << *folder.error;

  Extracted pipe = extract(dir / "pipe.md");
  ASSERT_TRUE(pipe.error.has_value());
  EXPECT_EQ(pipe.error->rfind("NotARegularFile: ", 0), 0u) << *pipe.error;
  EXPECT_EQ(pipe.title, "pipe");
}

TEST(ExtractPlain, TextCodeAndEmptyFiles) {
  TempDir dir;
  // The CRLFs become line feeds, the four blank lines squash to one and the trailing spaces go.
  // That leaves "# Weekly notes" (14 characters), "\n\n" (2) and "Done." (5), so char_count is 21.
  Extracted md = extract(dir.write("notes.markdown", "# Weekly notes\r\n\r\n\r\n\r\nDone.  \n"));
  EXPECT_EQ(md.title, "Weekly notes");
  ASSERT_EQ(md.blocks.size(), 1u);
  EXPECT_EQ(md.blocks[0], (Block{"# Weekly notes\n\nDone.", std::nullopt}));
  EXPECT_FALSE(md.error.has_value());
  EXPECT_EQ(md.char_count(), 21u);

  // Code files go through the same path as text, so the tab indent becomes a single space.
  Extracted py = extract(dir.write("tool_main.py", "def f():\n\treturn 1\n"));
  EXPECT_EQ(py.title, "tool main");
  ASSERT_EQ(py.blocks.size(), 1u);
  EXPECT_EQ(py.blocks[0].text, "def f():\n return 1");

  // Text that squashes to nothing gives no block and no error.
  Extracted empty = extract(dir.write("empty.txt", " \n\t\n"));
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.title, "empty");
  EXPECT_EQ(empty.char_count(), 0u);

  // The kept byte-order mark sits before "#", so no heading is found and the title falls back to
  // the stem.
  Extracted bom = extract(dir.write("bom.md", "\xEF\xBB\xBF# Heading\nText"));
  EXPECT_EQ(bom.title, "bom");
  EXPECT_EQ(bom.blocks.at(0).text, "\uFEFF# Heading\nText");

  // A big-endian mark followed by five 16-bit units decodes to "# W\nx", whose heading gives the
  // title.
  Extracted utf16 = extract(dir.write("wide.txt", std::string("\xFE\xFF\0#\0 \0W\0\n\0x", 12)));
  EXPECT_EQ(utf16.title, "W");
  EXPECT_EQ(utf16.blocks.at(0).text, "# W\nx");
}

TEST(ExtractPlain, ByteLimitBoundsWhatIsRead) {
  TempDir dir;
  const auto p = dir.write("big.log", "0123456789");
  // A limit of 4 keeps only the first four bytes; with no limit the whole ten-byte file is read.
  EXPECT_EQ(extract(p, 4).blocks.at(0).text, "0123");
  EXPECT_EQ(extract(p).blocks.at(0).text, "0123456789");
}

}  // namespace
}  // namespace tarnwick::core
