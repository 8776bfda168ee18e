// What the front ends show people beside a ranking: the query's words found
// in display text, how many passages match, why a file was skipped, and when
// each folder was last looked through.

#include <gtest/gtest.h>

#include <ctime>

#include "core/text/highlight.h"
#include "core/library/library.h"
#include "core/search/match_count.h"
#include "core/search/presentation.h"
#include "core/search/search.h"
#include "core/readers/skip_reason.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;

// The marked words of `text`, in order.
std::vector<std::string> marked(const std::string& text, const std::string& query) {
  std::vector<std::string> out;
  for (const auto& span : highlight_spans(text, highlight_terms(query))) {
    out.push_back(text.substr(span.begin, span.length));
  }
  return out;
}

TEST(HighlightSpans, FindTheQueryWordsAsTheyAreWritten) {
  struct Case {
    std::string text;
    std::string query;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Brew green tea. Green TEA!", "green tea", {"green", "tea", "Green", "TEA"}},
      {"Café au lait, cafe noir", "cafe", {"Café", "cafe"}},  // accents fold
      {"teapot and tea's and 'tea'", "tea", {"tea"}},         // quotes are not part of a word
      {"x_y x y", "x_y", {"x_y"}},
      {"nothing here", "tea", {}},
      {"Ünïcode ﬁle naïve", "file naive", {"ﬁle", "naïve"}},
      {"", "tea", {}},
      {"tea", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(c.text, c.query), c.words) << c.text;
  // Byte offsets into the text itself, never overlapping.
  const std::string text = "\u00E9t\u00E9 tea";
  const auto spans = highlight_spans(text, {"ete", "tea"});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (TextSpan{0, 5}));
  EXPECT_EQ(spans[1], (TextSpan{6, 3}));
}

TEST(SkipReasonWords, SayWhatWentWrongInPlainWords) {
  struct Case {
    std::string path;
    std::string error;
    std::string words;
  };
  const Case cases[] = {
      {"/d/a.pdf", "PdfError: the file is damaged", "damaged PDF"},
      {"/d/a.pdf", "no selectable text (likely a scan)", "a scanned PDF without text"},
      {"/d/a.pdf", "password protected", "a password-protected PDF"},
      {"/d/a.docx", "BadZipFile: Not a zip archive", "not a valid DOCX file"},
      {"/d/a.PPTX", "MissingMember: ppt/presentation.xml", "not a valid PPTX file"},
      {"/d/a.epub", "BadZipFile: x", "not a valid EPUB file"},
      {"/d/a.txt", "PermissionDenied: Permission denied", "no permission to read it"},
      {"/d/a.csv", "CsvError: field larger than field limit", "a damaged table file"},
      {"/d/a.xyz", "unsupported format (.xyz)", "a format that cannot be read"},
      {"/d/a.txt", "", "unreadable"},
      {"/d/a.txt", "SomethingNew: odd", "could not be read"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_reason_words(c.path, c.error), c.words) << c.error;
}

class LibraryPresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.update_config(SettingsMap{{"dense_enabled", false}, {"answer_backend", "off"}});
  }
  TempDir docs;
  TempDir data;
  Library lib{data / "library.sqlite3"};
};

TEST_F(LibraryPresentationTest, CountsMatchesExactlyUpToTheLimit) {
  for (int i = 0; i < 12; ++i) {
    docs.write("d" + std::to_string(i) + ".txt",
               (i % 3 == 0 ? "The harbour master. " : "A quiet quay. ") + std::to_string(i));
  }
  docs.write("both.txt", "The harbour by the quay.");
  ASSERT_TRUE(lib.add_folder(docs.path().string()));
  ASSERT_EQ(lib.scan().added, 13);
  struct Case {
    std::string query;
    std::int64_t limit;
    MatchCount count;
  };
  const Case cases[] = {
      {"harbour", 1000, {5, false}},
      {"harbour quay", 1000, {13, false}},  // a passage holding both counts once
      {"the harbour", 1000, {5, false}},    // stopwords are no terms
      {"zebra", 1000, {0, false}},
      {"quay", 5, {5, true}},            // a term held by more than the limit
      {"harbour quay", 10, {10, true}},  // the union beyond the limit
      {"  ", 1000, {0, false}},
  };
  for (const auto& c : cases) {
    const MatchCount got = count_matches(lib.store(), c.query, c.limit);
    EXPECT_EQ(got.count, c.count.count) << c.query;
    EXPECT_EQ(got.more, c.count.more) << c.query;
  }
}

TEST_F(LibraryPresentationTest, RemembersWhenEachFolderWasLastChecked) {
  TempDir other;
  docs.write("a.txt", "alpha");
  ASSERT_TRUE(lib.add_folder(docs.path().string()));
  EXPECT_TRUE(lib.store().folder_checked_times().empty());
  const double before = static_cast<double>(std::time(nullptr)) - 1;
  lib.scan();
  // A folder that is missing by the time of the scan is not checked.
  ASSERT_TRUE(lib.add_folder(other.path().string()));
  const auto gone = other.path().string();
  lib.store().add_folder(gone + "/missing");
  lib.scan();
  const auto times = lib.store().folder_checked_times();
  ASSERT_EQ(times.count(docs.path().string()), 1u);
  EXPECT_GE(times.at(docs.path().string()), before);
  EXPECT_EQ(times.count(other.path().string()), 1u);
  EXPECT_EQ(times.count(gone + "/missing"), 0u);
  // Registered again: not checked since.
  lib.store().remove_folder(docs.path().string());
  ASSERT_TRUE(lib.add_folder(docs.path().string()));
  EXPECT_EQ(lib.store().folder_checked_times().count(docs.path().string()), 0u);
}

}  // namespace
}  // namespace tarnwick::core
