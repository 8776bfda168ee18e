// The ZIP-based readers (DOCX, PPTX, EPUB) and xml_text.

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.h"
#include "core/readers/extract.h"
#include "core/readers/package_readers.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::Members;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_zip;

// These are the element names whose end tags or empty-element tags put a line feed into xml_text's
// output. DOCX also breaks after table rows; slides break only after paragraphs and line breaks.
const std::vector<std::string_view> kDocxBreaks = {"p", "br", "tr"};
const std::vector<std::string_view> kSlideBreaks = {"p", "br"};

// Wraps a body in a WordprocessingML document element with its namespace and an XML declaration,
// in the form word/document.xml holds it.
std::string docx_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body + "</w:body></w:document>";
}

// run and para build the text-run and paragraph elements that hold DOCX text.
std::string run(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }
std::string para(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }

// Each case pairs markup and a break list with the exact text xml_text must return. The cases show
// that break names match after any namespace prefix, that a name merely beginning with a break
// name also counts (proofErr, pPr), that start tags never break, and that line feeds at either end
// of the result are dropped.
TEST(XmlText, BreakRules) {
  struct Case {
    const char* what;
    std::string xml;
    std::vector<std::string_view> breaks;
    std::string text;
  };
  // Each cell holds one paragraph. In the table case every paragraph end and every row end adds a
  // line feed, so the second row's paragraph is preceded by a blank line: "A\nB\n\nA".
  const std::string cell_a = "<w:tc>" + para(run("A")) + "</w:tc>";
  const std::string cell_b = "<w:tc>" + para(run("B")) + "</w:tc>";
  // In the entity case &amp; is decoded before the other named entities, so "&amp;lt;" ends as "<"
  // but "&amp;amp;" only as "&amp;". &#233; stays as written and &#160; is removed.
  const Case cases[] = {
      {"paragraphs", docx_xml(para(run("One")) + para(run("Two"))), kDocxBreaks, "One\nTwo"},
      {"spell-check markers are empty-element tags beginning with p",
       para(run("Hello ") + "<w:proofErr w:type=\"spellStart\"/>" + run("wrold") +
            "<w:proofErr w:type=\"spellEnd\"/>" + run(" there")),
       kDocxBreaks, "Hello \nwrold\n there"},
      {"paragraph properties end with a line feed",
       para("<w:pPr><w:jc w:val=\"center\"/></w:pPr>" + run("x")), kDocxBreaks, "x"},
      {"table rows",
       "<w:tbl><w:tr>" + cell_a + cell_b + "</w:tr><w:tr>" + cell_a + "</w:tr></w:tbl>",
       kDocxBreaks, "A\nB\n\nA"},
      {"line breaks", para(run("a") + "<w:r><w:br/></w:r>" + run("b")), kDocxBreaks, "a\nb"},
      {"start tags give nothing", "<p>a<br>b<p class='x'>c", kDocxBreaks, "abc"},
      {"unprefixed and numbered prefixes", "a</p>b<ns1:br />c<p/>d", kDocxBreaks, "a\nb\nc\nd"},
      {"slash must follow the name", "a<p/b>c", kDocxBreaks, "ac"},
      {"slide shapes",
       "<p:sp><p:txBody><a:p><a:r><a:t>Title</a:t></a:r></a:p></p:txBody></p:sp>"
       "<p:sp><p:txBody><a:p><a:r><a:t>First</a:t></a:r></a:p>"
       "<a:p><a:r><a:t>Line one</a:t></a:r><a:br/><a:r><a:t>Line two</a:t></a:r></a:p>"
       "</p:txBody></p:sp>",
       kSlideBreaks, "Title\n\nFirst\nLine one\nLine two"},
      {"comments and declarations go", "<?xml v?><!-- note -->x<>y<z", {}, "x<>y<z"},
      {"entities in order",
       "&amp;lt; &#233; &#160;x &quot;&apos; &lt;b&gt; &amp;amp;",
       {},
       "< &#233; x \"' <b> &amp;"},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       {},
       "a\uFFFDb"},
  };
  // The case's what string labels any failing comparison.
  for (const Case& c : cases) EXPECT_EQ(xml_text(c.xml, c.breaks), c.text) << c.what;
}

// With no closing bracket no tag ever completes, so every "<" is kept as text and the output is
// exactly as long as the input.
TEST(XmlText, ManyOpenBracketsStayLinear) {
  // No ">" at all: each "<" must not rescan the rest of the text.
  const std::string xml(2'000'000, '<');
  EXPECT_EQ(xml_text(xml, kDocxBreaks).size(), xml.size());
}

// Only word/document.xml is read, so the header part never reaches the text. The body becomes one
// block without a page, with &amp; decoded.
TEST(DocxReader, MainDocumentOnly) {
  TempDir dir;
  const auto path = dir / "Quarterly_report.docx";
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"word/header1.xml", docx_xml(para(run("Header text")))},
                   {"word/document.xml", docx_xml(para(run("Intro")) + para(run("# Real title")) +
                                                  para(run("R&amp;D")))}});
  Extracted e = extract(path);
  EXPECT_FALSE(e.error.has_value());
  // The title comes from the "# " line even though it is not the first paragraph, and that line
  // still stays in the block.
  EXPECT_EQ(e.title, "Real title");
  ASSERT_EQ(e.blocks.size(), 1u);
  EXPECT_EQ(e.blocks[0], (Block{"Intro\n# Real title\nR&D", std::nullopt}));

  const auto plain = dir / "plain-notes.docx";
  // A stored, uncompressed archive reads the same way. With no "# " line the title is the file
  // stem with hyphens turned into spaces.
  write_zip(plain, {{"word/document.xml", docx_xml(para(run("Body")))}}, /*store=*/true);
  EXPECT_EQ(extract(plain).title, "plain notes");

  const auto blank = dir / "blank.docx";
  // An empty paragraph gives no blocks and no error, because an empty document is not a failure.
  write_zip(blank, {{"word/document.xml", docx_xml(para(""))}});
  Extracted b = extract(blank);
  EXPECT_TRUE(b.blocks.empty());
  EXPECT_FALSE(b.error.has_value());

  const auto missing = dir / "missing.docx";
  write_zip(missing, {{"word/other.xml", "<x/>"}});
  Extracted m = extract(missing);
  // A missing main part is an error naming the member. The title is still taken from the file
  // name, and there are no blocks.
  EXPECT_EQ(m.error, "MissingMember: there is no member named 'word/document.xml' in the archive");
  EXPECT_EQ(m.title, "missing");
  EXPECT_TRUE(m.blocks.empty());
}

// Only ppt/slides/slideN.xml members with a decimal N are read; the rels file, the layout and
// slideA are skipped.
TEST(PptxReader, SlidesInNumericOrderWithPositions) {
  TempDir dir;
  const auto path = dir / "deck.pptx";
  auto slide = [](const std::string& text) {
    return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  };
  // Block page numbers are positions in the sorted list, with empty slides included: slide1 is 1,
  // slide2 is 2 with no block, slide02 is 3 and slide10 is 4.
  write_zip(path, {{"ppt/slides/slide10.xml", slide("Ten")},
                   {"ppt/slides/_rels/slide1.xml.rels", "<Relationships>Rel</Relationships>"},
                   {"ppt/slides/slide2.xml", slide("")},
                   {"ppt/slideLayouts/slideLayout1.xml", slide("Layout")},
                   {"ppt/slides/slide1.xml", slide("# One")},
                   {"ppt/slides/slide02.xml", slide("Two again")},
                   {"ppt/slides/slideA.xml", slide("Not a slide")}});
  Extracted e = extract(path);
  EXPECT_FALSE(e.error.has_value());
  EXPECT_EQ(e.title, "deck");  // never from slide text
  // Order: slide1, slide2 (no text), slide02 (same number, archive order), slide10.
  const std::vector<Block> expected = {{"# One", 1}, {"Two again", 3}, {"Ten", 4}};
  EXPECT_EQ(e.blocks, expected);

  const auto empty = dir / "empty.pptx";
  // An archive with no slide members gives neither blocks nor an error.
  write_zip(empty, {{"ppt/presentation.xml", "<p:presentation/>"}});
  Extracted n = extract(empty);
  EXPECT_TRUE(n.blocks.empty());
  EXPECT_FALSE(n.error.has_value());
}

// Content documents are the .xhtml, .html and .HTM members, sorted by the code points of the full
// name. "Cover" sorts first because uppercase C comes before lowercase c, and chapter10 comes
// before chapter2 because '1' is less than '2'. The mimetype and content.opf members are not read
// as content.
TEST(EpubReader, ContentDocumentsInCodePointOrder) {
  TempDir dir;
  const auto path = dir / "book.epub";
  write_zip(path, {{"mimetype", "application/epub+zip"},
                   {"OEBPS/chapter2.xhtml", "<html><body><p>Second</p></body></html>"},
                   {"OEBPS/chapter10.xhtml", "<html><head><title>Ten</title></head><p>Tenth</p>"},
                   {"OEBPS/content.opf", "<package><title>Not used</title></package>"},
                   {"OEBPS/chapter1.xhtml",
                    "<html><head><title> </title></head><body><p>First \xFF</p></body></html>"},
                   {"OEBPS/Cover.HTM", "<p>Cover</p>"},
                   {"OEBPS/nav.html", "<nav><li>Contents</li></nav>"}});
  // Chapter1's title is only a space, so the first non-empty title in sorted order is chapter10's.
  Extracted e = extract(path);
  EXPECT_FALSE(e.error.has_value());
  EXPECT_EQ(e.title, "Ten");  // the first non-empty collected title
  // Blocks carry no page number, and the head's title text is not part of chapter10's block. The
  // invalid byte in chapter1 becomes U+FFFD.
  const std::vector<Block> expected = {{"Cover", std::nullopt},
                                       {"First \uFFFD", std::nullopt},
                                       {"Tenth", std::nullopt},
                                       {"Second", std::nullopt},
                                       {"Contents", std::nullopt}};
  EXPECT_EQ(e.blocks, expected);

  const auto bare = dir / "bare_book.epub";
  // With only the mimetype member there is nothing to read: there is no error, and the title is
  // the stem with the underscore turned into a space.
  write_zip(bare, {{"mimetype", "application/epub+zip"}});
  Extracted b = extract(bare);
  EXPECT_TRUE(b.blocks.empty());
  EXPECT_FALSE(b.error.has_value());
  EXPECT_EQ(b.title, "bare book");
}

// Offsets of the fields of the first local header and central directory
// entry of a ZIP archive.
std::size_t find_signature(const std::string& zip, const char* sig) {
  // Returns the offset of the first four bytes equal to sig, or npos if there are none; the string
  // is built with an explicit length of four.
  return zip.find(std::string(sig, 4));
}

TEST(ZipArchive, MemberSizesAreCappedNotTrusted) {
  TempDir dir;
  const auto path = dir / "big.docx";
  // A 300,000-byte member read with no limit comes back whole. With a limit of 100,000 the read
  // throws an Error of kind kTooLarge instead of returning part of the member.
  write_zip(path, {{"word/document.xml", std::string(300'000, 'a')}});
  ZipArchive zip(path);
  EXPECT_EQ(zip.read("word/document.xml").size(), 300'000u);
  // Reaching ADD_FAILURE means read returned despite the cap.
  try {
    zip.read("word/document.xml", 100'000);
    ADD_FAILURE() << "read past the cap";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::kTooLarge);
  }

  // A stored member that claims 4 GB in both headers: reading it must not
  // believe the claim.
  const auto liar = dir / "liar.docx";
  write_zip(liar, {{"word/document.xml", docx_xml(para(run("Small")))}}, /*store=*/true);
  std::string bytes = read_file(liar);
  const std::size_t local = find_signature(bytes, "PK\x03\x04");
  const std::size_t central = find_signature(bytes, "PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // In the ZIP format the uncompressed size sits 22 bytes into a local header and 24 bytes into a
  // central directory entry. Both are overwritten with the same large value while the stored data
  // stays small.
  bytes.replace(local + 22, 4, "\xF0\xFF\xFF\xFF");  // uncompressed size
  bytes.replace(central + 24, 4, "\xF0\xFF\xFF\xFF");
  // write replaces the file at the same path with the patched bytes.
  dir.write("liar.docx", bytes);
  Extracted e = extract(liar);
  // Either outcome is accepted: one block from the real bytes, or an error.
  EXPECT_TRUE(e.blocks.size() == 1 || e.error.has_value());
}

TEST(PackageReaders, DamagedArchives) {
  TempDir dir;
  const auto good = dir / "good.docx";
  // The archive is stored, so "Some text" appears literally among the file bytes.
  write_zip(good, {{"word/document.xml", docx_xml(para(run("Some text")))}}, /*store=*/true);
  const std::string bytes = read_file(good);

  std::string bad_crc = bytes;
  // Changing one byte of the stored data keeps the archive's structure intact but no longer
  // matches the member's CRC.
  bad_crc[bad_crc.find("Some text")] = 'X';

  struct Case {
    const char* what;
    std::string bytes;
    const char* error_prefix;
  };
  // Each damaged copy is checked against the start of its error text. Only the checksum case names
  // the member, because in that case the archive itself still opens.
  const Case cases[] = {
      {"empty", "", "BadZipFile: "},
      {"not an archive", "just some text, not a zip", "BadZipFile: "},
      {"truncated", bytes.substr(0, bytes.size() / 2), "BadZipFile: "},
      {"truncated to the header", bytes.substr(0, 30), "BadZipFile: "},
      {"bad checksum", bad_crc, "BadZipFile: 'word/document.xml': "},
  };
  // Every case is written under each package extension with the same stem, overwriting the
  // previous file, so the title is always "damaged".
  for (const char* ext : {".docx", ".pptx", ".epub"}) {
    for (const Case& c : cases) {
      const auto p = dir.write(std::string("damaged") + ext, c.bytes);
      Extracted e = extract(p);
      EXPECT_TRUE(e.blocks.empty()) << c.what << ext;
      EXPECT_EQ(e.title, "damaged");
      // The bad checksum shows up only when word/document.xml is read, which the DOCX reader does.
      // The PPTX and EPUB readers look for other members, so for them that case need not give an
      // error.
      if (std::string_view(ext) == ".docx" || std::string_view(c.what) != "bad checksum") {
        ASSERT_TRUE(e.error.has_value()) << c.what << ext;
        // rfind with position 0 can match only at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(e.error->rfind(c.error_prefix, 0), 0u) << c.what << ext << ": " << *e.error;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
