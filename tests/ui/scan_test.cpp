// Scanning and folder handling from the main window.

#include <gtest/gtest.h>

#include <QTest>

#include <sqlite3.h>

#include "app_fixture.h"
#include "shell/brand.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;
using testing::wait_until;

std::string text_of(QLabel* l) { return l->text().toStdString(); }
std::string text_of(QPlainTextEdit* e) { return e->toPlainText().toStdString(); }

// Fills the phase, counts, file name and message of a Progress and leaves its other fields at
// their defaults, so each case below states only what it tests.
core::Progress report(core::ScanPhase phase, int current, int total,
                      const std::string& filename = "", const std::string& message = "") {
  core::Progress p;
  p.phase = phase;
  p.current = current;
  p.total = total;
  p.filename = filename;
  p.message = message;
  return p;
}

using ScanTest = AppFixture;

TEST_F(ScanTest, ProgressReportsMoveTheBarAndTheStatusLine) {
  DocumentsApp& app = open_app();
  // bar is the value the progress bar must hold after the report, and status is the whole status
  // line.
  struct Case {
    core::Progress p;
    double bar;
    std::string status;
  };
  // The cases run in order on one window, so each expectation rests on the one before. 3 of 12
  // gives 0.25, a total of 0 leaves the bar where it was, 40 of 32 is capped at 1.0, and 8 of 32
  // brings it back to 0.25. An empty message leaves the previous status text.
  const std::vector<Case> cases = {
      {report(core::ScanPhase::kScanning, 0, 0, "", "Looking through docs"), 0.0, "Looking through docs"},
      {report(core::ScanPhase::kReading, 3, 12, "a b.pdf"), 0.25, "Reading a b.pdf (3 of 12)"},
      {report(core::ScanPhase::kScanning, 0, 0, "", ""), 0.25, "Reading a b.pdf (3 of 12)"},  // total 0: bar stays
      {report(core::ScanPhase::kEmbedding, 40, 32, "", "Understanding passages (40/32)"), 1.0,
       "Understanding passages (40/32)"},  // above the total: full
      {report(core::ScanPhase::kEmbedding, 8, 32, "", ""), 0.25, "Understanding passages (40/32)"},
      {report(core::ScanPhase::kDone, 0, 0, "", "Up to date. 3 files checked."), 0.25,
       "Up to date. 3 files checked."},
  };
  for (const Case& c : cases) {
    peer(app).on_progress(c.p);
    EXPECT_DOUBLE_EQ(peer(app).progress()->value(), c.bar)
        << core::scan_phase_name(c.p.phase) << " " << c.p.current;
    EXPECT_EQ(text_of(peer(app).status_label()), c.status);
  }
}

TEST_F(ScanTest, AddingAFolderScansItAndPutsTheReadyTextBack) {
  DocumentsApp& app = open_app();
  EXPECT_EQ(text_of(peer(app).answer_box()), shell::empty_state());
  // chosen_folder_ is what the folder chooser hands back when the add button asks for one, and
  // chooser_calls_ counts those asks.
  chosen_folder_ = make_docs("docs").string();
  QTest::mouseClick(peer(app).add_btn(), Qt::LeftButton);
  EXPECT_EQ(chooser_calls_, 1);
  EXPECT_TRUE(peer(app).working());  // the folder is registered on a worker
  ASSERT_TRUE(wait_idle());
  // rfind at position 0 is a starts-with test, since the time after "in " varies from run to run.
  EXPECT_EQ(text_of(peer(app).status_label()).rfind("3 added in ", 0), 0u)
      << text_of(peer(app).status_label());
  EXPECT_EQ(text_of(peer(app).answer_box()), shell::ready_state());
  EXPECT_TRUE(error_boxes_.empty());
  // The summary stays until the next action: a query brings the usual line back.
  QCoreApplication::processEvents();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()).rfind("3 added in ", 0), 0u)
      << text_of(peer(app).status_label());
  // A busy-then-idle cycle, as a query makes, is the next action, and it replaces the summary with
  // the counts line.
  peer(app).set_busy(true, "Reading your library\u2026");
  peer(app).set_busy(false);
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 quoting your documents");

  // Adding it again succeeds and scans again.
  QTest::mouseClick(peer(app).add_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(text_of(peer(app).status_label()), "Up to date. 3 files checked.");
  // The second add registers no second copy of the folder.
  EXPECT_EQ(peer(app).library()->folders().size(), 1u);

  // A scan, once the folders are checked, holds the buttons that would start another.
  peer(app).begin_scan();
  // begin_scan is called directly so the state can be seen while the scan is under way, before
  // wait_idle lets it end.
  EXPECT_EQ(text_of(peer(app).status_label()), "Checking your folders\u2026");
  EXPECT_FALSE(peer(app).add_btn()->isEnabled());
  EXPECT_FALSE(peer(app).scan_btn()->isEnabled());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(text_of(peer(app).status_label()), "Up to date. 3 files checked.");
}

TEST_F(ScanTest, ChooserCancelledOrNotAFolder) {
  DocumentsApp& app = open_app();
  // An empty choice stands for a cancelled chooser: no work starts and no error is shown.
  chosen_folder_ = "";
  peer(app).add_folder();
  EXPECT_FALSE(peer(app).busy());
  EXPECT_TRUE(error_boxes_.empty());

  // A file instead of a folder gives one error box titled with the app name, and nothing is
  // registered.
  chosen_folder_ = dir_.write("file.txt", "x").string();
  peer(app).add_folder();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(error_boxes_.size(), 1u);
  EXPECT_EQ(error_boxes_[0], shell::app_name() + "|That folder could not be opened.");
  EXPECT_FALSE(peer(app).busy());
  EXPECT_TRUE(peer(app).library()->folders().empty());

  // "↻" with no folder opens the chooser; the quiet start-up scan does not.
  const int before = chooser_calls_;
  // With true, this is the quiet start-up kind of scan, and with no folders it must not open the
  // chooser. The button does open it, but later, hence wait_until.
  peer(app).start_scan(true);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(chooser_calls_, before);
  QTest::mouseClick(peer(app).scan_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return chooser_calls_ == before + 1; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(peer(app).busy());
}

TEST_F(ScanTest, StartupScanRunsOnlyWhenAskedAndNotWhileBusy) {
  const auto docs = make_docs("docs");
  {
    DocumentsApp& app = open_app();
    // The first window only registers the folder; resetting app_ destroys it before the settings
    // change.
    ASSERT_TRUE(peer(app).library()->add_folder(docs.string()));
  }
  app_.reset();

  auto s = base_settings();
  s["watch_on_launch"] = true;
  write_settings(s);
  {
    DocumentsApp& app = open_app();
    EXPECT_EQ(text_of(peer(app).answer_box()), shell::ready_state());
    // The window is made busy before the delayed start-up scan fires. 700 ms later the query's
    // line is still shown and nothing is indexed, so a start-up scan that meets a busy window does
    // not wait for it.
    peer(app).set_busy(true, "Reading your library\u2026");  // a query under way
    QTest::qWait(700);
    EXPECT_EQ(text_of(peer(app).status_label()), "Reading your library\u2026");
    EXPECT_EQ(peer(app).library()->store().summary().documents, 0);  // the scan was dropped
    peer(app).set_busy(false);
  }
  app_.reset();
  {
    DocumentsApp& app = open_app();
    EXPECT_FALSE(peer(app).busy());
    // The window is idle at first and busy within 2 s; the status may be in any of three scan
    // phases when it is checked.
    ASSERT_TRUE(wait_until([&] { return peer(app).busy(); }, 2000));
    EXPECT_EQ(text_of(peer(app).status_label()).rfind("Checking your folders", 0) == 0 ||
                  text_of(peer(app).status_label()).rfind("Looking through", 0) == 0 ||
                  text_of(peer(app).status_label()).rfind("Reading ", 0) == 0,
              true);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(peer(app).library()->store().summary().documents, 3);
  }
  app_.reset();

  s["watch_on_launch"] = false;
  write_settings(s);
  DocumentsApp& app = open_app();
  // With the setting off, nothing starts within the same 700 ms.
  QTest::qWait(700);
  EXPECT_FALSE(peer(app).busy());
}

TEST_F(ScanTest, ScanErrorsAreLoggedTenAtATime) {
  DocumentsApp& app = open_app();
  // Twelve files that cannot be opened as DOCX all fail to read.
  for (int i = 0; i < 12; ++i) dir_.write("bad/b" + std::to_string(i) + ".docx", "not a zip");
  ASSERT_TRUE(peer(app).library()->add_folder((dir_ / "bad").string()));
  peer(app).start_scan();
  ASSERT_TRUE(wait_idle());
  // Unreadable files are counted as skipped, not as changes.
  EXPECT_EQ(text_of(peer(app).status_label()), "Up to date. 0 files checked.");
  const std::string log = log_since_start();
  const auto at = log.find("[Scan] ");
  ASSERT_NE(at, std::string::npos);
  // Takes the text from the first "[Scan] " up to its line end; with no newline, npos makes substr
  // take the rest.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  // Nine semicolons separate ten entries, though twelve files failed.
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 9) << line;
}

TEST_F(ScanTest, RemovingAFolderUpdatesTheStatusAndKeepsTheAnswer) {
  DocumentsApp& app = open_app();
  const auto docs = make_docs("docs");
  register_and_scan(docs);
  peer(app).refresh_status();
  peer(app).show_answer("An earlier answer");
  // The answer box is left alone, the status falls back to the tagline, and the log names the path
  // and its document count.
  peer(app).remove_folder(peer(app).library()->folders()[0].first);
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()), shell::tagline());
  EXPECT_EQ(text_of(peer(app).answer_box()), "An earlier answer");
  EXPECT_NE(log_since_start().find("[Library] removed " + docs.string() + " (3 documents)"),
            std::string::npos);
}

TEST_F(ScanTest, AFailingScanDoesNotLeaveTheWindowBusy) {
  DocumentsApp& app = open_app();
  ASSERT_TRUE(peer(app).library()->add_folder(make_docs("docs").string()));
  sqlite3* db = nullptr;
  // A second connection drops a table the scan needs; the busy timeout lets the drop wait out a
  // lock the open app may hold.
  ASSERT_EQ(sqlite3_open((dir_ / "library.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE postings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  peer(app).start_scan();
  ASSERT_TRUE(wait_idle());
  // The failure ends in an error line with the add button enabled again, not in a window stuck
  // busy.
  EXPECT_EQ(text_of(peer(app).status_label()).rfind("Something went wrong: ", 0), 0u)
      << text_of(peer(app).status_label());
  EXPECT_NE(log_since_start().find("[Scan] "), std::string::npos);
  EXPECT_TRUE(peer(app).add_btn()->isEnabled());
}

}  // namespace
}  // namespace tarnwick::ui
