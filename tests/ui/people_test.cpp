// The window as people use it: where each result comes from, the query's
// words marked, an honest count, the keyboard, and the checks before a
// document is opened or shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextCursor>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include "app_fixture.h"
#include "core/base/utf8.h"
#include "shell/brand.h"
#include "ui/source_card.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;
using testing::wait_until;

// Both overloads return std::string, so EXPECT_EQ can compare against string literals and print
// readable text when a check fails.
std::string text_of(QLabel* l) { return l->text().toStdString(); }
std::string text_of(QPlainTextEdit* e) { return e->toPlainText().toStdString(); }

// Looks up a card's child label by its object name. The result is not checked for null, so callers
// rely on the card having labels named twkd_card_location and twkd_card_body.
QLabel* card_label(QWidget* card, const char* name) {
  return card->findChild<QLabel*>(QString::fromLatin1(name));
}

// Builds a search hit by hand so render_hits can be driven without running a search. Only rank,
// path and text vary; the title is always "Notes".
core::Hit hit(int rank, const std::string& text, const std::string& path) {
  core::Hit h;
  h.rank = rank;
  h.title = "Notes";
  h.path = path;
  h.text = text;
  return h;
}

// Each folder is paired with a flag, and every flag is true here. The expected line is the file
// name, a middle dot, then the folder as seen from the registered folder, including that folder's
// own name. For example, /home/u/Docs/notes/2024/pi.txt gives "Docs/notes/2024". With "/"
// registered, /etc/hosts gives "/etc".
TEST(LocationLine, NamesTheFileAndItsFolderInsideTheRegisteredOne) {
  const std::vector<std::pair<std::string, bool>> folders = {
      {"/home/u/Docs", true}, {"/home/u/Docs/manuals", true}, {"/", true}};
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {"/home/u/Docs/todo.md", "todo.md \u00B7 Docs"},
      {"/home/u/Docs/notes/2024/pi.txt", "pi.txt \u00B7 Docs/notes/2024"},
      // The innermost registered folder that holds the file.
      {"/home/u/Docs/manuals/vim/netrw.txt", "netrw.txt \u00B7 manuals/vim"},
      {"/etc/hosts", "hosts \u00B7 /etc"},
  };
  // Streaming the path means a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(location_line(c.path, folders), c.line) << c.path;
  // Outside every registered folder: the parent folder in full.
  EXPECT_EQ(location_line("/srv/a/b.txt", {{"/home", true}}), "b.txt \u00B7 /srv/a");
}

// The input mixes markup, quotes and near-miss words. It checks both that the markup is escaped
// rather than rendered and that word matching ignores case.
TEST(HighlightedHtml, MarksTheQueryWordsAndEscapesEverythingElse) {
  const QString html =
      highlighted_html("<b>Tea</b> & \"teapots\" <script>x</script> tea's tea.", {"tea"});
  EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
  EXPECT_FALSE(html.contains(QStringLiteral("<script>")));
  EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;")));
  EXPECT_TRUE(html.contains(QStringLiteral("&amp;")));
  // "Tea" inside the escaped <b> element is marked once, which shows that matching ignores case
  // and still works next to escaped entities.
  EXPECT_EQ(html.count(QStringLiteral("font-weight: 600;\">Tea</span>")), 1);
  // Only whole words are marked. "teapots" and "tea's" stay plain, so the final "tea." is the
  // single lowercase mark.
  EXPECT_EQ(html.count(QStringLiteral("font-weight: 600;\">tea</span>")), 1);  // not "tea's"
  // With no query words, the result is the input with only its HTML escaped.
  EXPECT_EQ(highlighted_html("plain & simple", {}), QStringLiteral("plain &amp; simple"));
}

using PeopleTest = AppFixture;

TEST_F(PeopleTest, FindCardsSayWhereTheyComeFromAndMarkTheQueryWords) {
  DocumentsApp& app = open_app();
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  const auto docs = make_docs("docs");
  register_and_scan(docs);
  // Segment 1 of the mode control switches to Find, so cards come from the search without an
  // answer.
  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  peer(app).entry()->setText("oolong");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  const auto cards = app.source_cards();
  ASSERT_EQ(cards.size(), 1u);
  // make_docs places oolong.md under docs/notes, so the visible line keeps the path short. The
  // tooltip at 227 carries the full path.
  EXPECT_EQ(card_location(cards[0]), "oolong.md \u00B7 docs/notes");
  EXPECT_EQ(card_label(cards[0], "twkd_card_location")->toolTip().toStdString(),
            (docs / "notes" / "oolong.md").string());
  QLabel* body = card_label(cards[0], "twkd_card_body");
  // The label must render as rich text, or the highlight span would show up as literal markup.
  EXPECT_EQ(body->textFormat(), Qt::RichText);
  EXPECT_TRUE(body->text().contains(
      QStringLiteral("<span style=\"color: #33475C; font-weight: 600;\">Oolong</span>")))
      << body->text().toStdString();
  // The mark follows the appearance.
  set_appearance("dark");
  // Switching to dark re-renders the existing card body with the dark mark colour. The appearance
  // is then set back to light before the count checks.
  EXPECT_TRUE(body->text().contains(QStringLiteral("color: #E9E6DC;")));
  set_appearance("light");
  // Every match is listed, so the count stays as it was; the panel is cut
  // down to that one line.
  EXPECT_EQ(text_of(peer(app).answer_box()), "1 passages match. The closest are listed below.");
  // The panel is compact when it holds only the count line. Its maximum height drops below 80
  // pixels.
  EXPECT_TRUE(app.answer_compact());
  EXPECT_LT(peer(app).answer_box()->maximumHeight(), 80);
}

TEST_F(PeopleTest, TheCountTellsHowManyMatchWhenNotAllAreListed) {
  DocumentsApp& app = open_app();
  // The 30 extra documents added to the default set give 33 matches for "tea". Only 25 are shown
  // as cards, so the count names both numbers.
  register_and_scan(make_docs("docs", 30));
  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  peer(app).entry()->setText("tea");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(text_of(peer(app).answer_box()), "33 passages match. The closest 25 are listed below.");
  EXPECT_EQ(app.source_cards().size(), 25u);

  // Where counting would cost more than the search, the count says so.
  std::vector<core::Hit> hits;
  for (int i = 1; i <= 25; ++i) hits.push_back(hit(i, "tea " + std::to_string(i), "/x/a.md"));
  // The flag marks the count as a lower bound, so it reads "More than 1,000". With the flag false,
  // at 262, the exact count is shown with a thousands separator. render_hits reads whatever
  // matches() holds at the time it is called.
  peer(app).matches() = core::MatchCount{1000, true};
  peer(app).render_hits("tea", hits);
  EXPECT_EQ(text_of(peer(app).answer_box()),
            "More than 1,000 passages match. The closest 25 are listed below.");
  peer(app).matches() = core::MatchCount{1234, false};
  peer(app).render_hits("tea", hits);
  EXPECT_EQ(text_of(peer(app).answer_box()),
            "1,234 passages match. The closest 25 are listed below.");

  // An answer gets its room back.
  core::Answer answer;
  answer.text = "Quoted.";
  answer.backend = "extractive";
  // Rendering an answer clears the compact state that the previous hit render set.
  peer(app).render_answer(answer);
  EXPECT_FALSE(app.answer_compact());
}

// Ask is the default mode, so run() produces a quoted answer rather than cards.
TEST_F(PeopleTest, QuotedAnswersShowTheQuestionWordsInBold) {
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  peer(app).entry()->setText("oolong");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  const QString text = peer(app).answer_box()->toPlainText();
  const int at = text.indexOf(QStringLiteral("Oolong"));
  ASSERT_GE(at, 0) << text.toStdString();
  QTextCursor cursor(peer(app).answer_box()->document());
  // A QTextCursor reports the format of the character just before its position, so at+1 reads the
  // format of the "O" itself.
  cursor.setPosition(at + 1);
  EXPECT_GE(cursor.charFormat().fontWeight(), QFont::DemiBold);
  // "between" is a word of the quoted passage that is not in the query, so it must stay below
  // DemiBold.
  cursor.setPosition(text.indexOf(QStringLiteral("between")) + 1);
  EXPECT_LT(cursor.charFormat().fontWeight(), QFont::DemiBold);
  ASSERT_FALSE(app.source_cards().empty());
  EXPECT_EQ(card_location(app.source_cards()[0]), "oolong.md \u00B7 docs/notes");
}

TEST_F(PeopleTest, CardsUseTheWindowsWidth) {
  DocumentsApp& app = open_app();
  app.resize(1380, 900);
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  peer(app).render_hits(
      "tea", {hit(1, std::string(100, 'x') + " tea " + std::string(2000, 'y'), "/x/a.md")});
  // processEvents runs inside the poll so that layout catches up with the 1380-pixel width before
  // the card body's width is read.
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return card_label(app.source_cards()[0], "twkd_card_body")->width() > 1000;
  }));
}

TEST_F(PeopleTest, KeyboardFocusShortcutsAndCards) {
  DocumentsApp& app = open_app();
  app.show();
  // Focus checks need an active window, not just an exposed one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  EXPECT_EQ(QApplication::focusWidget(), peer(app).entry());  // at launch

  // Ctrl+2 and Ctrl+1 select Find and Ask, and the go button's text follows the mode.
  QTest::keyClick(&app, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(peer(app).mode_seg()->get(), "Find");
  EXPECT_EQ(peer(app).go_btn()->text(), "Find");
  QTest::keyClick(&app, Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(peer(app).mode_seg()->get(), "Ask");
  peer(app).entry()->setText("something");
  // Escape in the query field clears its text.
  QTest::keyClick(peer(app).entry(), Qt::Key_Escape);
  EXPECT_EQ(peer(app).entry()->text(), "");

  // Focus is moved away first so that Ctrl+L and Ctrl+F each visibly bring it back to the query
  // field.
  peer(app).answer_box()->setFocus();
  QTest::keyClick(&app, Qt::Key_L, Qt::ControlModifier);
  EXPECT_TRUE(peer(app).entry()->hasFocus());
  peer(app).answer_box()->setFocus();
  QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(peer(app).entry()->hasFocus());

  QTest::keyClick(&app, Qt::Key_O, Qt::ControlModifier);  // add a folder
  EXPECT_EQ(chooser_calls_, 1);
  QTest::keyClick(&app, Qt::Key_R, Qt::ControlModifier);  // check folders: none yet
  // With no folders registered, checking folders falls back to the chooser. That happens after the
  // keypress returns, so the test polls for the second call.
  ASSERT_TRUE(wait_until([&] { return chooser_calls_ == 2; }));
  QTest::keyClick(&app, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(peer(app).library_win());
  peer(app).library_win()->close();
  // After a child window closes, the main window is reactivated so the next shortcut reaches it.
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  QTest::keyClick(&app, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_TRUE(peer(app).settings_win());
  peer(app).settings_win()->close();
  app.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));

  // Up and Down move between the query and the cards; Return opens a card.
  const auto docs = make_docs("docs");
  register_and_scan(docs);
  std::vector<Launch> launched;
  // The launcher is replaced with a recorder, so Return opens nothing and the Launch request can
  // be inspected.
  peer(app).launch() = [&](const Launch& l) { launched.push_back(l); };
  app.select_mode(QStringLiteral("Find"));
  peer(app).entry()->setText("tea");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  // The default documents give three "tea" cards, which leaves room to move past the middle card
  // and hit the last.
  ASSERT_EQ(app.source_cards().size(), 3u);
  peer(app).entry()->setFocus();
  QTest::keyClick(peer(app).entry(), Qt::Key_Down);
  EXPECT_EQ(app.selected_card(), 0);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(app.selected_card(), 1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  // Down on the last card keeps the selection at index 2 rather than wrapping.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // stays on the last
  EXPECT_EQ(app.selected_card(), 2);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(app.selected_card(), 1);
  QWidget* card = app.source_cards()[1];
  const std::string path = card->property("twkd_path").toString().toStdString();
  QTest::keyClick(card, Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return !launched.empty(); }, 5000));
  EXPECT_EQ(launched[0].program.toStdString(), "xdg-open");
  ASSERT_EQ(launched[0].arguments.size(), 1);
  // The single argument is a file URL whose local path must equal the path stored on the card as
  // twkd_path.
  EXPECT_EQ(QUrl(launched[0].arguments[0]).toLocalFile().toStdString(), path);
  app.select_card(0);
  // Up from the first card leaves the cards and returns focus to the query field.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);  // from the first card back up
  EXPECT_TRUE(peer(app).entry()->hasFocus());
}

TEST_F(PeopleTest, ShortcutsOfBusyButtonsDoNothing) {
  DocumentsApp& app = open_app();
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
  // While the window is busy, Ctrl+O and F5 must not reach the chooser. Busy is cleared at the end
  // so the window is left idle.
  peer(app).set_busy(true, "Working");
  QTest::keyClick(&app, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(&app, Qt::Key_F5);
  EXPECT_EQ(chooser_calls_, 0);
  peer(app).set_busy(false);
}

TEST_F(PeopleTest, OnlyStoredDocumentsAndRegisteredFoldersAreOpenedOrShown) {
  DocumentsApp& app = open_app();
  const auto docs = make_docs("docs");
  register_and_scan(docs);
  const std::string outside = dir_.write("outside.txt", "tea").string();
  std::vector<Launch> launched;
  std::vector<std::string> shown;
  peer(app).launch() = [&](const Launch& l) { launched.push_back(l); };
  peer(app).reveal() = [&](const std::string& p) { shown.push_back(p); };

  // Four paths are refused: a file outside the library, a ".." spelling of a stored file, a
  // relative name, and the registered folder itself. Each refusal is found through its log line.
  for (const std::string& path : {outside, (docs / "notes" / ".." / "green.md").string(),
                                  std::string("green.md"), docs.string()}) {
    app.open_source(path, std::nullopt);
    ASSERT_TRUE(wait_until(
        [&] {
          return log_since_start().find("not opening a path the library does not hold: " + path) !=
                 std::string::npos;
        },
        5000))
        << path;
  }
  // Only the refusal for "elsewhere" is awaited. The outside document is shown to be refused by
  // shown ending with exactly two entries.
  app.show_source(outside, SourceKind::kDocument);
  app.show_source((dir_ / "elsewhere").string(), SourceKind::kFolder);
  ASSERT_TRUE(wait_until(
      [&] {
        return log_since_start().find("not showing a path the library does not hold: " +
                                      (dir_ / "elsewhere").string()) != std::string::npos;
      },
      5000));
  app.show_source(docs.string(), SourceKind::kFolder);
  app.show_source((docs / "green.md").string(), SourceKind::kDocument);
  ASSERT_TRUE(wait_until([&] { return shown.size() == 2; }, 5000));
  // The order is sorted before comparing, so the check does not depend on which reveal is recorded
  // first.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{docs.string(), (docs / "green.md").string()}));
  // Showing a document goes through reveal, never through the launcher.
  EXPECT_TRUE(launched.empty());
}

TEST_F(PeopleTest, ChildWindowsStayInFrontOfTheMainWindow) {
  DocumentsApp& app = open_app();
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  peer(app).open_library();
  peer(app).open_settings();
  for (QWidget* w :
       std::initializer_list<QWidget*>{peer(app).library_win(), peer(app).settings_win()}) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_NE(w->windowHandle(), nullptr);
    // Each child window's platform window has the main window as its transient parent.
    EXPECT_EQ(w->windowHandle()->transientParent(), app.windowHandle());
  }
}

TEST_F(PeopleTest, FinishingTheIndexMovesTheBarAndCountsTheTime) {
  DocumentsApp& app = open_app();
  peer(app).set_busy(true, "Checking your folders\u2026");
  core::Progress p;
  p.phase = core::ScanPhase::kReading;
  p.current = p.total = 4;
  p.filename = "last.txt";
  // Four of four files read puts the bar at 1.0.
  peer(app).on_progress(p);
  EXPECT_DOUBLE_EQ(peer(app).progress()->value(), 1.0);
  p = {};
  p.phase = core::ScanPhase::kScanning;
  p.message = "Finishing the index";
  // A scanning phase with a message and no counts switches the bar to indeterminate. The status
  // then adds elapsed time as m:ss, starting at 0:00 and reaching 0:01 within the wait.
  peer(app).on_progress(p);
  EXPECT_TRUE(peer(app).progress()->indeterminate());
  EXPECT_EQ(text_of(peer(app).status_label()), "Finishing the index (0:00)");
  EXPECT_TRUE(wait_until(
      [&] { return text_of(peer(app).status_label()) == "Finishing the index (0:01)"; }, 4000))
      << text_of(peer(app).status_label());
  core::ScanResult result;
  result.added = 4;
  // Finishing the scan ends the indeterminate bar and replaces the timed message with the result's
  // summary line.
  peer(app).scan_done(result, /*has_folders=*/false);
  EXPECT_FALSE(peer(app).progress()->indeterminate());
  EXPECT_EQ(text_of(peer(app).status_label()), result.summary_line());
}

TEST_F(PeopleTest, AskingAnEmptyLibrarySaysWhyTheChooserOpens) {
  DocumentsApp& app = open_app();
  std::string said;
  // The chooser stub records the status text shown while it is open. It returns an empty path,
  // which counts as a cancel.
  peer(app).choose_folder() = [&](const QString&) {
    ++chooser_calls_;
    said = text_of(peer(app).status_label());
    return std::string();
  };
  peer(app).entry()->setText("green tea");
  peer(app).run();
  ASSERT_TRUE(wait_until([&] { return chooser_calls_ == 1; }));
  EXPECT_EQ(said.rfind("There is nothing to search yet. Choose a folder of documents", 0), 0u)
      << said;
  ASSERT_TRUE(settle());
  // After the cancel, the status returns to the tagline, and the tagline's wording is pinned at
  // 477.
  EXPECT_EQ(text_of(peer(app).status_label()), shell::tagline());  // cancelled: back as it was
  EXPECT_EQ(shell::tagline(), "Ask your library. Nothing leaves this computer.");
}

TEST_F(PeopleTest, SettingsSpeakInWords) {
  DocumentsApp& app = open_app();
  peer(app).open_settings();
  SettingsWindow* w = peer(app).settings_win();
  std::vector<std::string> segments;
  // The four backend segments show words for people, while get() at 490 still returns the stored
  // value "off".
  for (int i = 0; i < 4; ++i)
    segments.push_back(peer(w).backend_seg()->segment(i)->text().toStdString());
  EXPECT_EQ(segments, (std::vector<std::string>{"Automatic", "Local model (Ollama)",
                                                "OpenRouter (cloud)", "Off: quote my documents"}));
  QTest::mouseClick(peer(w).backend_seg()->segment(3), Qt::LeftButton);
  EXPECT_EQ(peer(w).backend_seg()->get(), "off");  // the stored value stays
  bool labelled = false;
  for (QLabel* l : w->findChildren<QLabel*>()) labelled |= l->text() == "OpenRouter model";
  EXPECT_TRUE(labelled);
  // Embedding-based ranking on, and the probe finds no model to use.
  peer(w).dense()->setChecked(true);
  peer(w).probe_ollama();
  ASSERT_TRUE(wait_until([&] { return peer(w).embed_status()->isVisibleTo(w); }, 5000));
  EXPECT_TRUE(peer(w).embed_status()->isVisibleTo(w));
  EXPECT_EQ(text_of(peer(w).embed_status()),
            "No embedding model is reachable now, so ranking uses words alone.");
  peer(w).dense()->setChecked(false);
  EXPECT_FALSE(peer(w).embed_status()->isVisibleTo(w));
}

}  // namespace
}  // namespace tarnwick::ui
