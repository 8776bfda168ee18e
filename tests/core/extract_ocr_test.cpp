// Text recognition of scanned PDFs: pictures of known words, made in the test,
// read with the setting on and skipped as before with it off.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/readers/extract.h"
#include "core/library/library.h"
#include "core/readers/pdf_engine.h"
#include "core/readers/pdf_reader.h"
#include "core/text/text.h"
#include "extract_fixtures.h"
#include "scanned_pdf.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::make_pdf;
using testing::make_scanned_pdf;
using testing::TempDir;

// Runs the text through normalize before searching, so callers pass the words in the folded form
// the expectations rely on, lowercase in these tests.
bool holds(const std::string& text, const std::string& words) {
  return normalize(text).find(words) != std::string::npos;
}

// Three scanned pages, the middle one blank, are read twice: first with default options, then with
// recognise_scans on and progress reported through on_recognising.
TEST(PdfRecognition, ScannedPagesAreReadOnlyWhenAsked) {
  TempDir dir;
  const auto path = dir.write(
      "scan.pdf", make_scanned_pdf({"Quartz harbour telescope", "", "Violet lantern\nmarmalade"}));

  // With default options no recognition is tried, so the scan gives the no-selectable-text error
  // and no blocks.
  const Extracted off = extract(path);
  EXPECT_EQ(off.error, std::string(kNoSelectableText));
  EXPECT_TRUE(off.blocks.empty());

  ExtractOptions on;
  on.recognise_scans = true;
  std::vector<std::pair<int, int>> told;
  on.on_recognising = [&](int current, int total) { told.emplace_back(current, total); };
  const Extracted read = extract(path, on);
  // The streamed message is built only when the assertion fails, that is when error holds a value,
  // so dereferencing it there is valid.
  ASSERT_FALSE(read.error.has_value()) << *read.error;
  EXPECT_EQ(read.title, "scan");
  // The blank page is counted, so the passages keep their page numbers.
  ASSERT_EQ(read.blocks.size(), 2u) << read.blocks[0].text;
  EXPECT_EQ(read.blocks[0].page, 1);
  EXPECT_TRUE(holds(read.blocks[0].text, "quartz harbour telescope")) << read.blocks[0].text;
  EXPECT_EQ(read.blocks[1].page, 3);
  EXPECT_TRUE(holds(read.blocks[1].text, "violet lantern")) << read.blocks[1].text;
  EXPECT_TRUE(holds(read.blocks[1].text, "marmalade")) << read.blocks[1].text;
  // The callback fires once per page, blank page included, with a 1-based current page and the
  // total, so three pages give (1,3), (2,3), (3,3).
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
}

// A page that already has text keeps it unchanged, and only the other page is sent to recognition,
// so the reported total is 1 rather than 2.
TEST(PdfRecognition, PagesWithTextAreLeftAlone) {
  TempDir dir;
  // The second page holds only a drawn line: only it is recognised.
  const auto path = dir.write("mixed.pdf", make_pdf({"First page", ""}));
  ExtractOptions on;
  on.recognise_scans = true;
  int told = 0;
  on.on_recognising = [&](int, int total) { told = total; };
  const Extracted read = extract(path, on);
  ASSERT_FALSE(read.blocks.empty());
  EXPECT_EQ(read.blocks[0], (Block{"First page", 1}));
  EXPECT_EQ(told, 1);

  // With recognition on, a scan whose only page is blank reports kNoRecognisedText instead of
  // kNoSelectableText.
  const auto blank = dir.write("blank.pdf", make_scanned_pdf({""}));
  EXPECT_EQ(extract(blank, on).error, std::string(kNoRecognisedText));
}

// Calls the page reader directly with a PdfRecognition request to check its limits: max_pages caps
// how many pages are recognised and page_seconds bounds each page; then cancelled stops a whole
// extract.
TEST(PdfRecognition, PageCapTimeLimitAndStop) {
  TempDir dir;
  const auto path =
      dir.write("three.pdf", make_scanned_pdf({"Alpha granite", "Bravo meadow", "Charlie orbit"}));
  PdfRecognition request;
  request.enabled = true;
  request.max_pages = 2;
  PdfPages capped;
  twkd_read_pdf_pages(path.c_str(), &request, &capped);
  // Every page still gets an entry when the cap is reached, while recognised counts only the two
  // pages that were read.
  ASSERT_EQ(capped.pages.size(), 3u);
  EXPECT_EQ(capped.recognised, 2);
  EXPECT_TRUE(holds(capped.pages[1], "bravo meadow")) << capped.pages[1];
  // The third page, past the cap, holds nothing but spaces, line feeds or form feeds.
  EXPECT_EQ(capped.pages[2].find_first_not_of(" \n\f"), std::string::npos);

  // A page that runs out of time stays blank; the others are still tried.
  request.max_pages = 200;
  // A microsecond per page is too little for any page, so none counts as recognised.
  request.page_seconds = 1e-6;
  PdfPages hurried;
  twkd_read_pdf_pages(path.c_str(), &request, &hurried);
  EXPECT_EQ(hurried.recognised, 0);

  ExtractOptions stopped;
  stopped.recognise_scans = true;
  // cancelled answers true from the start, and extract turns that into a Cancelled error.
  stopped.cancelled = [] { return true; };
  EXPECT_EQ(extract(path, stopped).error, "Cancelled: text recognition was stopped");
}

// The same unchanged file is scanned with ocr_scanned_pdfs absent and then with it on; the file
// skipped the first time is read on the second scan.
TEST(PdfRecognition, ScanReadsSkippedScansOnceTheSettingIsOn) {
  TempDir dir, data;
  dir.write("notes/scan.pdf", make_scanned_pdf({"Quartz harbour telescope"}));
  SettingsMap config = {{"answer_backend", "off"}, {"dense_enabled", false}};
  Library lib(data / "library.sqlite3", config);
  ASSERT_TRUE(lib.add_folder((dir / "notes").string()));
  // Without the setting the scan counts the file as failed and keeps it in skipped_documents with
  // the scan error, and none of its words can be found.
  EXPECT_EQ(lib.scan().failed, 1);
  ASSERT_EQ(lib.skipped_documents().size(), 1u);
  EXPECT_EQ(lib.skipped_documents()[0].error, std::string(kNoSelectableText));
  EXPECT_TRUE(lib.search("telescope").empty());

  config["ocr_scanned_pdfs"] = true;
  lib.update_config(config);
  std::vector<std::string> messages;
  // Only reading-phase progress that carries a message is kept; a one-page file gives one message
  // naming the page, the total and the file name.
  const ScanResult again = lib.scan([&](const Progress& p) {
    if (p.phase == ScanPhase::kReading && !p.message.empty()) messages.push_back(p.message);
  });
  // The file now counts as updated rather than failed.
  EXPECT_EQ(again.updated, 1);
  EXPECT_EQ(again.failed, 0);
  EXPECT_EQ(messages, std::vector<std::string>{"Recognising page 1 of 1 of scan.pdf"});
  const auto hits = lib.search("harbour telescope");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page, 1);
  EXPECT_TRUE(lib.skipped_documents().empty());
  // Once read, the file is unchanged like any other.
  EXPECT_EQ(lib.scan().unchanged, 1);
}

}  // namespace
}  // namespace tarnwick::core
