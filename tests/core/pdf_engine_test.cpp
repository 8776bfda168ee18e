// The PDF engine drives poppler's text device directly (one device per
// document, files read into memory, output intents skipped, fonts made once
// per document). What it gives must be what poppler's C++ wrapper gives page
// by page, byte for byte, on documents that exercise fonts, colours, rotation,
// compressed object streams, titles in every encoding and large files.

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/readers/pdf_engine.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::make_pdf;
using tarnwick::testing::pdf_from_objects;
using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

std::string bytes_of(const poppler::ustring& u) {
  const poppler::byte_array b = u.to_utf8();
  return std::string(b.data(), b.size());
}

// What the wrapper reads: pages with the default layout and the Title entry.
PdfPages read_with_wrapper(const std::string& path) {
  PdfPages out;
  const std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return out;  // damaged
  if (doc->is_locked() && doc->unlock("", "")) {
    out.outcome = PdfPages::Outcome::kLocked;
    return out;
  }
  for (int i = 0; i < doc->pages(); ++i) {
    const std::unique_ptr<poppler::page> page(doc->create_page(i));
    out.pages.push_back(
        page ? bytes_of(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout))
             : std::string());
  }
  out.title = bytes_of(doc->info_key("Title"));
  out.outcome = PdfPages::Outcome::kRead;
  return out;
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A valid grey display profile (ICC v2: header, white point, gamma 1 curve), so
// that the output intent really makes poppler build colour transforms.
std::string grey_icc_profile() {
  std::string p(128 + 4 + 2 * 12 + 20 + 16, '\0');
  put32(p, 0, static_cast<std::uint32_t>(p.size()));
  put32(p, 8, 0x02100000);
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "GRAY");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  put32(p, 68, 0x0000F6D6);  // D50
  put32(p, 72, 0x00010000);
  put32(p, 76, 0x0000D32D);
  put32(p, 128, 2);
  p.replace(132, 4, "wtpt");
  put32(p, 136, 156);
  put32(p, 140, 20);
  p.replace(144, 4, "kTRC");
  put32(p, 148, 176);
  put32(p, 152, 14);
  p.replace(156, 4, "XYZ ");
  put32(p, 164, 0x0000F6D6);
  put32(p, 168, 0x00010000);
  put32(p, 172, 0x0000D32D);
  p.replace(176, 4, "curv");
  put32(p, 184, 1);
  p[188] = 1;  // gamma 1.0 as u8Fixed8
  return p;
}

std::string stream(const std::string& data, const std::string& extra = {}) {
  return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data +
         "\nendstream";
}

// Three fonts, colours, kerning, two columns, a rotated page, an empty page, an
// output intent with a real profile and a UTF-16 title; `padding` bytes of an
// unused stream make the file as large as wanted.
std::string rich_pdf(std::size_t padding = 0) {
  const std::string page1 =
      "BT /F1 11 Tf 1 0 0 rg 72 720 Td (Quarterly review of the pump station) Tj 0 -14 Td "
      "[(Flow) -250 (rates ) 120 (were) -900 (steady.)] TJ ET "
      "BT /F2 10 Tf 0 0 1 rg 320 720 Td (Second column: valves, seals) Tj 0 -12 Td "
      "(and the night shift's notes) Tj ET "
      "BT /F3 9 Tf 0.2 g 72 600 Td (code: pump --rate=12 -v) Tj ET "
      "BT /F1 14 Tf 0 0 0 1 k 72 560 Td 2 Tc (Spaced heading) Tj ET";
  const std::string page2 =
      "BT /F2 12 Tf 72 700 Td (Turned page, read sideways) Tj 0 -14 Td (second line here) Tj ET";
  const std::string page3 = "72 72 m 300 300 l S";
  const std::string icc = grey_icc_profile();
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFX "
      "/OutputConditionIdentifier (Grey) /DestOutputProfile 12 0 R >>] >>",
      "<< /Type /Pages /Kids [6 0 R 8 0 R 10 0 R] /Count 3 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 13 0 R /Contents 7 0 R >>",
      stream(page1),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Resources 13 0 R "
      "/Contents 9 0 R >>",
      stream(page2),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 13 0 R /Contents 11 0 R >>",
      stream(page3),
      stream(icc, " /N 1"),
      "<< /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >>",
      "<< /Title <FEFF00500075006D0070002000C9007400E9> >>",
      stream(std::string(padding, 'x')),
  };
  return pdf_from_objects(objects, " /Info 14 0 R");
}

// Fonts met again on later pages: inherited resources, one font under two
// names, one name for two fonts, fonts written inside shared font
// dictionaries (two dictionaries holding different fonts at the same place),
// fonts written inside a page's own resources, a name that holds no font, a
// Type 3 font and a page that names no fonts. Each font's encoding swaps
// letters, so a font taken for another shows in the text.
std::string shared_fonts_pdf() {
  const auto page = [](int contents, const std::string& resources) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]" + resources + " /Contents " +
           std::to_string(contents) + " 0 R >>";
  };
  const auto text = [](const std::string& shows) { return "BT 72 700 Td " + shows + " ET"; };
  const auto helvetica = [](const std::string& differences) {
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [" +
           differences + "] >> >>";
  };
  const std::string type3 =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0] "
      "/CharProcs << /q 17 0 R >> /Encoding << /Type /Encoding /Differences [97 /q] >> "
      "/FirstChar 97 /LastChar 97 /Widths [1000] /Resources << >> >>";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R 10 0 R 12 0 R 18 0 R 20 0 R] /Count 7 "
      "/Resources << /Font << /F1 3 0 R >> >> >>",
      helvetica("65 /B /A"),
      page(5, ""),
      stream(text("/F1 12 Tf (AB inherited) Tj")),
      page(7, " /Resources << /Font << /F1 14 0 R /F7 3 0 R >> >>"),
      stream(text("/F1 12 Tf (AB plain) Tj 0 -20 Td /F7 12 Tf (AB swapped) Tj")),
      page(9, " /Resources << /Font 15 0 R >>"),
      stream(text("/F1 12 Tf (A one) Tj 0 -20 Td /F2 12 Tf (AB two) Tj 0 -20 Td /T3 12 Tf (aa) Tj")),
      page(11, " /Resources << /Font << /F1 " + helvetica("65 /C") + " /F2 5 >> >>"),
      stream(text("/F1 12 Tf (A direct) Tj 0 -20 Td /F2 12 Tf (AB none) Tj")),
      page(13, " /Resources << /Font 16 0 R >>"),
      stream(text("/F1 12 Tf (A other) Tj")),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /F1 " + helvetica("65 /D") + " /F2 3 0 R /T3 " + type3 + " >>",
      "<< /F1 " + helvetica("65 /E") + " >>",
      stream("1000 0 0 0 750 750 d1 0 0 750 750 re f"),
      page(19, " /Resources << /Font 15 0 R >>"),
      stream(text("/F1 12 Tf (A again) Tj 0 -20 Td /T3 12 Tf (a) Tj")),
      page(21, " /Resources << >>"),
      stream(text("/F1 12 Tf (AB unnamed) Tj")),
  };
  return pdf_from_objects(objects);
}

// More fonts than the reader keeps made: each page has one of its own and
// shares the first page's, so fonts are let go and made again mid-document.
std::string many_fonts_pdf() {
  constexpr int kPages = 90;
  const auto font_object = [](int k) { return 3 + 2 * kPages + k; };
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int k = 0; k < kPages; ++k) {
    kids += std::to_string(3 + 2 * k) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                      "/F0 " + std::to_string(font_object(0)) + " 0 R /F1 " +
                      std::to_string(font_object(k)) + " 0 R >> >> /Contents " +
                      std::to_string(4 + 2 * k) + " 0 R >>");
    objects.push_back(stream("BT 72 700 Td /F0 12 Tf (AB) Tj 0 -20 Td /F1 12 Tf (ABC) Tj ET"));
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  for (int k = 0; k < kPages; ++k) {
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
                      "/Differences [65 /" + std::string(1, static_cast<char>('a' + k % 26)) +
                      "] >> >>");
  }
  return pdf_from_objects(objects);
}

TEST(PdfEngine, ReadsAsThePopplerWrapperDoes) {
  TempDir dir;
  const auto rich = dir.write("rich.pdf", rich_pdf());
  // Compressed object streams put the catalog itself inside a stream.
  const auto packed = dir / "packed.pdf";
  ASSERT_EQ(run_program({"qpdf", "--object-streams=generate", "--compress-streams=y", "--",
                         rich.string(), packed.string()}),
            0)
      << "qpdf is needed (scripts/install-deps)";
  const auto locked = dir / "locked.pdf";
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "secret", "owner", "256", "--", rich.string(),
                         locked.string()}),
            0);
  std::string garbled = rich_pdf();
  for (std::size_t i = 60; i < garbled.size(); i += 5) garbled[i] = '\x01';

  const std::vector<std::filesystem::path> files = {
      rich,
      packed,
      locked,
      dir.write("large.pdf", rich_pdf(17u << 20)),  // read from disk, not whole
      dir.write("plain.pdf", make_pdf({"One\ntwo", "", "three"})),
      dir.write("latin1.pdf", make_pdf({"x"}, "(\\351t\\351 caf\\351)")),
      dir.write("odd16.pdf", make_pdf({"x"}, "<FEFF00E90041>")),
      dir.write("odd16b.pdf", make_pdf({"x"}, "<FEFF00E900>")),
      dir.write("le16.pdf", make_pdf({"x"}, "<FFFE41004200>")),
      dir.write("surrogate.pdf", make_pdf({"x"}, "<FEFFD800>")),
      dir.write("garbled.pdf", garbled),
      dir.write("truncated.pdf", rich_pdf().substr(0, 900)),
      dir.write("empty.pdf", ""),
      dir.write("shared_fonts.pdf", shared_fonts_pdf()),
      dir.write("many_fonts.pdf", many_fonts_pdf()),
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const PdfPages expected = read_with_wrapper(file.string());
    PdfPages got;
    twkd_read_pdf_pages(file.c_str(), nullptr, &got);
    EXPECT_EQ(got.outcome, expected.outcome);
    EXPECT_EQ(got.pages, expected.pages);
    EXPECT_EQ(got.title, expected.title);
  }
  // The fixtures say something: the rich document has text on its pages.
  PdfPages rich_pages;
  twkd_read_pdf_pages(rich.c_str(), nullptr, &rich_pages);
  ASSERT_EQ(rich_pages.pages.size(), 3u);
  EXPECT_NE(rich_pages.pages[0].find("Second column"), std::string::npos);
  EXPECT_NE(rich_pages.pages[1].find("sideways"), std::string::npos);
  EXPECT_EQ(rich_pages.title, "Pump \u00C9t\u00E9");
  PdfPages shared;
  twkd_read_pdf_pages((dir / "shared_fonts.pdf").c_str(), nullptr, &shared);
  ASSERT_EQ(shared.pages.size(), 7u);
  EXPECT_NE(shared.pages[0].find("BA inherited"), std::string::npos);
  EXPECT_NE(shared.pages[1].find("AB plain"), std::string::npos);
  EXPECT_NE(shared.pages[1].find("BA swapped"), std::string::npos);
  EXPECT_NE(shared.pages[2].find("D one"), std::string::npos);
  EXPECT_NE(shared.pages[2].find("BA two"), std::string::npos);
  EXPECT_NE(shared.pages[3].find("C direct"), std::string::npos);
  EXPECT_NE(shared.pages[4].find("E other"), std::string::npos);
  EXPECT_NE(shared.pages[5].find("D again"), std::string::npos);
}

// A small file that declares millions of objects is damaged, whichever count
// declares them; the reader must not size tables by them (poppler allocated
// 640 MiB for the first of these). Counts a file of its size can hold read.
TEST(PdfEngine, FilesDeclaringFarMoreObjectsThanTheyHoldAreDamaged) {
  TempDir dir;
  const std::string plain = make_pdf({"Counted objects"});
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string pdf = plain;
    const auto at = pdf.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return pdf.replace(at, from.size(), to);
  };
  const std::string size = plain.substr(plain.find("/Size ") + 6, 1);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"trailer_size", with("/Size " + size, "/Size 9999999")},
      {"section_count", with("xref\n0 " + size, "xref\n0 9999999")},
      {"section_first", with("xref\n0 " + size, "xref\n9999990 " + size)},
      {"object_number", plain + "\n9999999 0 obj\n<< >>\nendobj\n"},
      // Taken as objects when the table is rebuilt, though not well formed.
      {"object_number_run_on", plain + "\n020000000 0 objf\n0 6\n"},
      {"object_number_tabbed", plain + "\n9999999\v0\vobj\n"},
      {"stream_count", plain + "\n<< /Type /ObjStm /N 50000000 /First 4 >>\n"},
      {"stream_index", plain + "\n<< /Type /XRef /Index [0 3 40 9999999] >>\n"},
      {"huge_number", with("/Size " + size, "/Size 99999999999999999999999")},
  };
  for (const auto& [name, pdf] : damaged) {
    SCOPED_TRACE(name);
    const auto file = dir.write(name + ".pdf", pdf);
    PdfPages got;
    twkd_read_pdf_pages(file.c_str(), nullptr, &got);
    EXPECT_EQ(got.outcome, PdfPages::Outcome::kDamaged);
  }
  // Names that merely begin like the counts, and counts within reach, read.
  for (const std::string& pdf :
       {with("/Size " + size, "/Size " + size + " /Names << >> /N 3 /Nx 99999999"),
        plain + "\n262143 0 obj\n<< >>\nendobj\n"}) {
    const auto file = dir.write("fine.pdf", pdf);
    PdfPages got;
    twkd_read_pdf_pages(file.c_str(), nullptr, &got);
    EXPECT_EQ(got.outcome, PdfPages::Outcome::kRead);
    ASSERT_EQ(got.pages.size(), 1u);
    EXPECT_NE(got.pages[0].find("Counted objects"), std::string::npos);
  }
}

// The same comparison over a folder of real documents, when one is named
// (e.g. TWKD_PDF_SAMPLES=corpus/pdf): every PDF found below it.
TEST(PdfEngine, ReadsRealDocumentsAsThePopplerWrapperDoes) {
  const char* root = std::getenv("TWKD_PDF_SAMPLES");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "TWKD_PDF_SAMPLES names no folder";
  int compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".pdf") continue;
    SCOPED_TRACE(entry.path().string());
    const PdfPages expected = read_with_wrapper(entry.path().string());
    PdfPages got;
    twkd_read_pdf_pages(entry.path().c_str(), nullptr, &got);
    EXPECT_EQ(got.outcome, expected.outcome);
    EXPECT_TRUE(got.pages == expected.pages);
    EXPECT_EQ(got.title, expected.title);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace tarnwick::core
