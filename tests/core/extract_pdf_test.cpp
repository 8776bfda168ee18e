// The PDF reader: pages, titles, encryption, scans and damaged files. PDFs
// are written by hand; qpdf encrypts them.

#include <gtest/gtest.h>

#include <string>

#include "core/readers/extract.h"
#include "core/base/utf8.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::make_pdf;
using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

// make_pdf takes page texts and, optionally, the metadata title as written in the PDF. The blank
// second page gives no block, but the third page keeps its number 3.
TEST(PdfReader, PagesCountedFromOneSkippingEmptyOnes) {
  TempDir dir;
  const auto path = dir.write(
      "annual_report.pdf",
      make_pdf({"First page\nsecond line", "", "Third page"}, "(  Annual Report 2023  )"));
  Extracted e = extract(path);
  ASSERT_FALSE(e.error.has_value()) << *e.error;
  // Spaces around the metadata title are trimmed.
  EXPECT_EQ(e.title, "Annual Report 2023");
  ASSERT_EQ(e.blocks.size(), 2u);
  EXPECT_EQ(e.blocks[0], (Block{"First page\nsecond line", 1}));
  EXPECT_EQ(e.blocks[1], (Block{"Third page", 3}));
}

TEST(PdfReader, TitleFallbacks) {
  TempDir dir;
  // Without a metadata title the file stem is used, hyphen turned into a space, even though the
  // text starts with a "# " heading.
  Extracted untitled = extract(dir.write("meeting-notes.pdf", make_pdf({"# Agenda"})));
  EXPECT_EQ(untitled.title, "meeting notes");  // never a heading from the text

  // A metadata title of only spaces falls back to the file stem.
  Extracted blank = extract(dir.write("blank_title.pdf", make_pdf({"Text"}, "(   )")));
  EXPECT_EQ(blank.title, "blank title");

  // A hex-string metadata title is decoded into the UTF-8 text shown in the expectation.
  Extracted unicode = extract(dir.write("u.pdf", make_pdf({"Text"}, "<FEFF00E9007400E9>")));
  EXPECT_EQ(unicode.title, "\u00E9t\u00E9");

  const std::string long_title(250, 'L');
  // When the file has text, a 250-character title is cut to 200 characters.
  Extracted cut = extract(dir.write("long.pdf", make_pdf({"Text"}, "(" + long_title + ")")));
  EXPECT_EQ(cut.title, std::string(200, 'L'));

  // Without text the whole metadata title is kept.
  Extracted scan = extract(dir.write("scan.pdf", make_pdf({"", ""}, "(" + long_title + ")")));
  EXPECT_EQ(scan.title, long_title);
  EXPECT_EQ(scan.error, "no selectable text (likely a scan)");
  EXPECT_TRUE(scan.blocks.empty());

  // With neither text nor a metadata title the stem is used, and the same scan error is reported.
  Extracted scan2 = extract(dir.write("scanned_letter.pdf", make_pdf({""})));
  EXPECT_EQ(scan2.title, "scanned letter");
  EXPECT_EQ(scan2.error, "no selectable text (likely a scan)");
}

TEST(PdfReader, EncryptedDocuments) {
  TempDir dir;
  const auto plain = dir.write("plain.pdf", make_pdf({"Secret plans"}));
  const auto open_one = dir / "restricted.pdf";
  const auto locked = dir / "locked_file.pdf";
  // An empty user password with an owner password: anyone may open it.
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "", "owner", "256", "--print=none", "--modify=none",
                         "--", plain.string(), open_one.string()}),
            0)
      << "qpdf is needed (scripts/install-deps)";
  // This copy needs the user password "secret" to open, and extract is not given it.
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "secret", "owner", "256", "--", plain.string(),
                         locked.string()}),
            0);

  // With an empty user password extract reads the text just as from the plain file.
  Extracted readable = extract(open_one);
  ASSERT_FALSE(readable.error.has_value()) << *readable.error;
  ASSERT_EQ(readable.blocks.size(), 1u);
  EXPECT_EQ(readable.blocks[0], (Block{"Secret plans", 1}));

  Extracted refused = extract(locked);
  // A locked file gives this error text without blocks, and the title falls back to the file stem.
  EXPECT_EQ(refused.error, "password protected");
  EXPECT_EQ(refused.title, "locked file");
  EXPECT_TRUE(refused.blocks.empty());
}

TEST(PdfReader, DamagedFiles) {
  TempDir dir;
  const std::string good = make_pdf({"Hello"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string garbled = good;
  // Overwrites every seventh byte from offset 40 with 0x01, leaving the first 40 bytes intact.
  for (std::size_t i = 40; i < garbled.size(); i += 7) garbled[i] = '\x01';
  const Case cases[] = {
      {"empty", ""},
      {"not a pdf", "plain text pretending"},
      {"header only", "%PDF-1.4\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbled", garbled},
  };
  for (const Case& c : cases) {
    Extracted e = extract(dir.write("broken.pdf", c.bytes));
    // Poppler repairs what it can; whatever it gives, nothing escapes and an
    // error never comes with blocks.
    EXPECT_TRUE(e.error.has_value() || !e.blocks.empty()) << c.what;
    // Whenever an error is reported there are no blocks, and the title is the file stem.
    if (e.error) {
      EXPECT_TRUE(e.blocks.empty()) << c.what;
      EXPECT_EQ(e.title, "broken") << c.what;
    }
  }
  // An empty file must fail, with error text beginning "PdfError: ".
  Extracted empty = extract(dir.write("empty.pdf", ""));
  ASSERT_TRUE(empty.error.has_value());
  EXPECT_EQ(empty.error->rfind("PdfError: ", 0), 0u) << *empty.error;
}

}  // namespace
}  // namespace tarnwick::core
