/*
 * Drives the main window through its test-access peer and simulated clicks. Tests build the window
 * with open_app, usually index the tea folder from make_docs, and act on it. Because folder
 * checks, status reads and queries come back from workers, they wait with settle or wait_idle
 * before reading labels. citation and hit build fixed results, so answers and passages can be
 * rendered without running a query.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "app_fixture.h"
#include "core/store/store.h"
#include "core/base/utf8.h"
#include "support/fake_model_server.h"
#include "shell/brand.h"
#include "shell/paths.h"

namespace tarnwick::ui {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::wait_until;

std::string text_of(QLabel* l) { return l->text().toStdString(); }
std::string text_of(QPlainTextEdit* e) { return e->toPlainText().toStdString(); }

// Citation n is titled "Guide n". With page 2 its card title reads "[1] Guide 1 · page 2", and
// with no page the page part is left out.
core::Citation citation(int n, const std::string& text, std::optional<int> page) {
  core::Citation c;
  c.number = n;
  c.title = "Guide " + std::to_string(n);
  c.path = "/docs/guide" + std::to_string(n) + ".pdf";
  c.page = page;
  c.text = text;
  return c;
}

// Every hit has the title "Notes" and page 4, so its card title is "Notes · p. 4".
core::Hit hit(int rank, const std::string& text) {
  core::Hit h;
  h.rank = rank;
  h.title = "Notes";
  h.path = "/docs/notes.md";
  h.text = text;
  h.page = 4;
  return h;
}

using AppTest = AppFixture;

TEST_F(AppTest, FirstStartWithNoFoldersShowsTheTaglineAndTheEmptyState) {
  auto s = base_settings();
  // Watching on launch is turned on to show that no scan starts when there are no folders.
  s["watch_on_launch"] = true;
  write_settings(s);
  DocumentsApp& app = open_app();
  EXPECT_EQ(app.windowTitle().toStdString(), shell::app_name());
  EXPECT_EQ(app.size(), QSize(880, 720));
  EXPECT_EQ(app.minimumSize(), QSize(720, 560));
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()), shell::tagline());
  EXPECT_EQ(text_of(peer(app).answer_box()), shell::empty_state());
  EXPECT_TRUE(peer(app).answer_box()->isReadOnly());
  EXPECT_FALSE(peer(app).progress()->isVisibleTo(&app));
  EXPECT_EQ(peer(app).theme_btn()->text().toStdString(), "\u2600");  // "light" in the settings
  // Gives a launch scan time to start before busy is checked.
  QTest::qWait(600);
  EXPECT_FALSE(peer(app).busy());  // no scan without folders
  EXPECT_EQ(chooser_calls_, 0);
}

TEST_F(AppTest, StatusLineCountsBackendAndSkippedParts) {
  DocumentsApp& app = open_app();
  const auto docs = make_docs("docs");
  register_and_scan(docs);
  peer(app).refresh_status();
  ASSERT_TRUE(settle());
  // Each of the three tea files counts as one passage.
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 quoting your documents");

  // An unreadable file adds a fourth part.
  dir_.write("docs/broken.docx", "not a zip archive");
  // The broken file is counted as skipped, not as a document.
  peer(app).library()->scan();
  peer(app).refresh_status();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 quoting your documents \u00B7 1 skipped");

  // A thousand passages and more are grouped with commas.
  core::DocumentInput big;
  big.path = (docs / "big.txt").string();
  big.folder = docs.string();
  big.title = "big";
  big.ext = ".txt";
  // The 1,200 chunks stored directly plus the 3 scanned passages give 1,203, and big.txt is the
  // fourth document.
  for (int i = 0; i < 1200; ++i) {
    core::Chunk c;
    c.text = "passage " + std::to_string(i);
    c.ordinal = i;
    big.chunks.push_back(c);
  }
  peer(app).library()->store().upsert_document(big);
  peer(app).refresh_status();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()),
            "4 documents \u00B7 1,203 passages \u00B7 quoting your documents \u00B7 1 skipped");
}

TEST_F(AppTest, StatusLineNamesTheLocalModelWhenOllamaAnswers) {
  testing::FakeModelServer server;
  // The status line takes the model name from the fake server's /api/tags list.
  server.set_models({"llama3.1:8b"});
  auto s = base_settings();
  s["answer_backend"] = "ollama";
  s["ollama_url"] = server.url();
  write_settings(s);
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  peer(app).refresh_status();
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 answering locally with llama3.1:8b");
}

TEST_F(AppTest, BusyStateDisablesOnlyGoScanAndAdd) {
  DocumentsApp& app = open_app();
  peer(app).set_busy(true, "Working");
  EXPECT_TRUE(peer(app).busy());
  EXPECT_FALSE(peer(app).go_btn()->isEnabled());
  EXPECT_FALSE(peer(app).scan_btn()->isEnabled());
  EXPECT_FALSE(peer(app).add_btn()->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{peer(app).library_btn(),
                                                    peer(app).settings_btn(), peer(app).theme_btn(),
                                                    peer(app).mode_seg(), peer(app).entry()}) {
    EXPECT_TRUE(w->isEnabled());
  }
  EXPECT_TRUE(peer(app).progress()->isVisibleTo(&app));
  EXPECT_EQ(text_of(peer(app).status_label()), "Working");
  peer(app).set_busy(true);  // no message: the line stays
  EXPECT_EQ(text_of(peer(app).status_label()), "Working");

  // The bar is set part way, so the test can show that set_busy(false) puts it back to 0.
  peer(app).progress()->set_value(0.6);
  peer(app).set_busy(false);
  EXPECT_TRUE(peer(app).go_btn()->isEnabled() && peer(app).scan_btn()->isEnabled() &&
              peer(app).add_btn()->isEnabled());
  EXPECT_FALSE(peer(app).progress()->isVisibleTo(&app));
  EXPECT_EQ(peer(app).progress()->value(), 0.0);
  // Waits for pending status reads before checking that the tagline is back.
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()), shell::tagline());
}

TEST_F(AppTest, ModeSwitchChangesOnlyButtonAndPlaceholder) {
  DocumentsApp& app = open_app();
  peer(app).entry()->setText("tea");
  peer(app).show_answer("kept");
  // Segment 1 is Find and segment 0 is Ask. The query text and the shown answer both survive the
  // switch.
  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  EXPECT_EQ(peer(app).go_btn()->text(), "Find");
  EXPECT_EQ(peer(app).entry()->placeholderText(), "Find a word or phrase");
  EXPECT_EQ(peer(app).entry()->text(), "tea");
  EXPECT_EQ(text_of(peer(app).answer_box()), "kept");
  QTest::mouseClick(peer(app).mode_seg()->segment(0), Qt::LeftButton);
  EXPECT_EQ(peer(app).go_btn()->text(), "Ask");
  EXPECT_EQ(peer(app).entry()->placeholderText(), "Ask your library a question");
}

TEST_F(AppTest, RenderPaths) {
  DocumentsApp& app = open_app();
  // The text is 616 characters: 16 for "**Bold** start. " and 600 x.
  const std::string long_text = "**Bold** start. " + std::string(600, 'x');

  core::Answer written;
  written.text = "Green tea is steamed [1].";
  written.backend = "ollama";
  written.citations = {citation(1, long_text, 2), citation(2, "Second passage.", std::nullopt)};
  peer(app).render_answer(written);
  EXPECT_TRUE(peer(app).answered());
  EXPECT_EQ(text_of(peer(app).answer_box()), "Green tea is steamed [1].");
  EXPECT_EQ(text_of(peer(app).sources_label()), "Sources, in the order the answer used them");
  auto cards = app.source_cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(card_title(cards[0]), "[1] Guide 1 \u00B7 page 2");
  EXPECT_EQ(card_title(cards[1]), "[2] Guide 2");
  const std::string body = card_body(cards[0]);
  EXPECT_EQ(body.rfind("Bold start.", 0), 0u) << body;  // Markdown stripped
  EXPECT_EQ(core::utf8::length(body), 401u);             // 400 and the ellipsis
  // The ellipsis is one code point but three bytes in UTF-8, so the last three bytes are compared.
  EXPECT_EQ(body.substr(body.size() - 3), "\u2026");

  core::Answer quoted = written;
  quoted.backend = "extractive";
  quoted.text = "- quoted [1]";
  // A quoted answer keeps both cards and changes only the sources heading.
  peer(app).render_answer(quoted);
  EXPECT_EQ(text_of(peer(app).sources_label()),
            "Where these came from \u00B7 no model is running, so this is quoted, not written");
  EXPECT_EQ(app.source_cards().size(), 2u);

  core::Answer empty;
  empty.backend = "empty";
  empty.text = "Nothing found.";
  // The empty backend clears both the heading and the cards.
  peer(app).render_answer(empty);
  EXPECT_EQ(text_of(peer(app).answer_box()), "Nothing found.");
  EXPECT_EQ(text_of(peer(app).sources_label()), "");
  EXPECT_TRUE(app.source_cards().empty());

  std::vector<core::Hit> hits;
  for (int i = 1; i <= 3; ++i) hits.push_back(hit(i, "Some tea text number " + std::to_string(i)));
  peer(app).render_hits("tea", hits);
  // With three hits, all of them shown, the message gives no count of listed passages.
  EXPECT_EQ(text_of(peer(app).answer_box()), "3 passages match. The closest are listed below.");
  EXPECT_EQ(text_of(peer(app).sources_label()), "Passages for \u201Ctea\u201D");
  ASSERT_EQ(app.source_cards().size(), 3u);
  EXPECT_EQ(card_title(app.source_cards()[0]), "Notes \u00B7 p. 4");
  // A hit's card body is core::snippet of its text around the query.
  EXPECT_EQ(card_body(app.source_cards()[0]), core::snippet(hits[0].text, "tea", 320));

  peer(app).render_hits("tea", {hits[0]});
  EXPECT_EQ(text_of(peer(app).answer_box()), "1 passages match. The closest are listed below.");

  peer(app).render_hits("zzz", {});
  EXPECT_EQ(text_of(peer(app).answer_box()),
            "Nothing in the library matched that. Try different words, or add the folder that "
            "would hold it.");
  EXPECT_EQ(text_of(peer(app).sources_label()), "");
  EXPECT_TRUE(app.source_cards().empty());

  // Hits are on screen before the failure, so the test can show that fail clears them.
  peer(app).render_hits("tea", hits);
  peer(app).set_busy(true);
  peer(app).show_answer("", true);  // what a new query does first
  // fail ends the busy state and replaces the answer with the error text.
  peer(app).fail("database is locked");
  EXPECT_FALSE(peer(app).busy());
  EXPECT_EQ(text_of(peer(app).answer_box()), "Something went wrong: database is locked");
  EXPECT_EQ(text_of(peer(app).sources_label()), "");
  EXPECT_TRUE(app.source_cards().empty());
}

TEST_F(AppTest, AQuotedAnswerSaysWhenItsPassagesMatchLittleOfTheQuestion) {
  DocumentsApp& app = open_app();
  core::Answer quoted;
  quoted.backend = "extractive";
  quoted.question = "What is the capital of Peru?";
  quoted.text = "- Capital letters [1]";
  quoted.citations = {citation(1, "Capital letters A to Z.", std::nullopt)};
  peer(app).render_answer(quoted);
  EXPECT_FALSE(peer(app).coverage_note()->isHidden());
  // Of the question's words, only "capital" appears in "Capital letters A to Z.", so the note
  // names that word alone.
  EXPECT_EQ(text_of(peer(app).coverage_note()),
            "These passages match only 'capital' of your question.");

  // Nothing changes when the passages match well, or when a model wrote the answer.
  core::Answer matched = quoted;
  matched.citations = {citation(1, "What is the capital of Peru? Lima.", std::nullopt)};
  peer(app).render_answer(matched);
  EXPECT_TRUE(peer(app).coverage_note()->isHidden());
  // Each quoted render in between shows the note again, so the next check shows that the render
  // after it hid the note.
  peer(app).render_answer(quoted);
  core::Answer written = quoted;
  written.backend = "ollama";
  peer(app).render_answer(written);
  EXPECT_TRUE(peer(app).coverage_note()->isHidden());
  peer(app).render_answer(quoted);
  // Find results hide the note too.
  peer(app).render_hits("capital", {hit(1, "Capital letters")});
  EXPECT_TRUE(peer(app).coverage_note()->isHidden());
}

TEST_F(AppTest, AppearanceCycleIsSavedAtEveryClick) {
  auto s = base_settings();
  s["appearance"] = "sepia";  // unknown: counts as system
  write_settings(s);
  DocumentsApp& app = open_app();
  EXPECT_EQ(peer(app).theme_btn()->text().toStdString(), "\u25D0");
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"light", "\u2600"}, {"dark", "\u263E"}, {"system", "\u25D0"}, {"light", "\u2600"}};
  // Each step checks the button glyph, the saved setting and the running appearance together.
  for (const auto& [mode, glyph] : steps) {
    QTest::mouseClick(peer(app).theme_btn(), Qt::LeftButton);
    EXPECT_EQ(peer(app).theme_btn()->text().toStdString(), glyph);
    EXPECT_EQ(shell::load_config()["appearance"], mode);
    EXPECT_EQ(appearance(), mode);
    if (mode == "dark") {
      EXPECT_TRUE(is_dark());
      // Paired colours swap; the progress bar keeps its fixed fill.
      peer(app).set_busy(true);
      // With the bar full, the sampled pixel at mid-width on row 2 falls inside the fill.
      peer(app).progress()->set_value(1.0);
      const QImage bar = peer(app).progress()->grab().toImage();
      EXPECT_EQ(bar.pixelColor(bar.width() / 2, 2), QColor("#33475C"));
      peer(app).set_busy(false);
    }
  }
}

TEST_F(AppTest, RunIgnoresBlankQueriesAndQueriesWhileBusy) {
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  // Spaces, a tab and an ideographic space count as blank, so run starts nothing.
  peer(app).entry()->setText(" \t\u3000 ");
  peer(app).run();
  EXPECT_FALSE(peer(app).busy());
  peer(app).entry()->setText("tea");
  peer(app).set_busy(true, "Scanning");
  // Pressing Return while busy neither replaces the status line nor opens the chooser.
  QTest::keyClick(peer(app).entry(), Qt::Key_Return);
  EXPECT_EQ(text_of(peer(app).status_label()), "Scanning");
  EXPECT_EQ(chooser_calls_, 0);
}

TEST_F(AppTest, AskWithNoFolderOpensTheChooserAndKeepsTheQuestion) {
  DocumentsApp& app = open_app();
  chosen_folder_ = make_docs("docs").string();
  peer(app).entry()->setText("green tea");
  QTest::keyClick(peer(app).entry(), Qt::Key_Return);
  // With no folder registered, asking opens the chooser once, and the chooser answers with the
  // folder just made.
  ASSERT_TRUE(wait_until([&] { return chooser_calls_ == 1; }));
  EXPECT_EQ(peer(app).entry()->text(), "green tea");
  ASSERT_TRUE(wait_idle());  // the scan after the folder was added
  EXPECT_EQ(peer(app).library()->folders().size(), 1u);
  // Adding and scanning the folder does not run the held question.
  EXPECT_FALSE(peer(app).answered());
}

TEST_F(AppTest, AskAndFindRunOnAWorkerAndShowTheirResults) {
  DocumentsApp& app = open_app();
  // The 30 extra files plus the three tea files make 33 passages that match "tea".
  register_and_scan(make_docs("docs", 30));
  peer(app).entry()->setText("  how to brew green tea ");
  QTest::mouseClick(peer(app).go_btn(), Qt::LeftButton);
  EXPECT_TRUE(peer(app).working());  // the folder check is on its way
  // Switching the mode meanwhile does not change how the result is shown.
  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(peer(app).progress()->indeterminate());
  EXPECT_TRUE(peer(app).answered());
  EXPECT_EQ(text_of(peer(app).sources_label()),
            "Where these came from \u00B7 no model is running, so this is quoted, not written");
  ASSERT_FALSE(app.source_cards().empty());
  EXPECT_EQ(card_title(app.source_cards()[0]).rfind("[1] ", 0), 0u);

  // Find, now selected, lists at most 25 passages and says how many match.
  peer(app).entry()->setText("tea");
  QTest::mouseClick(peer(app).go_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_idle());
  // The 33 matches exceed the 25 listed, so the message gives both counts.
  EXPECT_EQ(text_of(peer(app).answer_box()), "33 passages match. The closest 25 are listed below.");
  EXPECT_EQ(app.source_cards().size(), 25u);
  EXPECT_EQ(text_of(peer(app).sources_label()), "Passages for \u201Ctea\u201D");

  // Once the folders are checked, the query runs with the window busy.
  peer(app).run_query("how to brew green tea", "Ask", true);
  EXPECT_TRUE(peer(app).busy());
  EXPECT_EQ(text_of(peer(app).status_label()), "Reading your library\u2026");
  EXPECT_TRUE(peer(app).progress()->indeterminate());
  EXPECT_TRUE(app.source_cards().empty());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(card_title(app.source_cards()[0]).rfind("[1] ", 0), 0u);
}

TEST_F(AppTest, AFailingQueryIsLoggedAndShown) {
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  // Find is selected and hits are shown first, so the test can show that the failure clears them.
  peer(app).render_hits("tea", {hit(1, "tea")});
  // Break the index behind the library's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "library.sqlite3").c_str(), &db), SQLITE_OK);
  // A five second busy timeout lets DROP TABLE wait for a lock held by another connection rather
  // than fail at once.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE postings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  peer(app).entry()->setText("green tea");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  const std::string shown = text_of(peer(app).answer_box());
  EXPECT_EQ(shown.rfind("Something went wrong: ", 0), 0u) << shown;
  EXPECT_TRUE(app.source_cards().empty());
  EXPECT_EQ(text_of(peer(app).sources_label()), "");
  // "Something went wrong: " is 22 characters, so substr(22) is the bare error message, which the
  // log carries after "[Query] ".
  EXPECT_NE(log_since_start().find("[Query] " + shown.substr(22)), std::string::npos);
}

TEST_F(AppTest, SavingSettingsClearsEmbeddingsOnlyWhenTheModelChanges) {
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  auto& store = peer(app).library()->store();
  const auto ids = store.unembedded_chunk_ids("nomic-embed-text", 10);
  ASSERT_FALSE(ids.empty());
  // One embedding is stored, so clearing shows up as the count going from 1 to 0.
  store.store_embeddings("nomic-embed-text", {{ids[0], {0.1, 0.2}}});

  auto same = peer(app).config();
  same["passages"] = 12;
  // passages 12 is saved, but the embedding model stays the same, so the count stays 1.
  peer(app).save_settings(same);
  EXPECT_EQ(store.embedding_count("nomic-embed-text"), 1);
  EXPECT_EQ(shell::load_config()["passages"], 12);
  ASSERT_TRUE(settle());
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 quoting your documents");

  auto other = peer(app).config();
  other["embed_model"] = "mxbai-embed-large";
  peer(app).save_settings(other);
  ASSERT_TRUE(settle());
  // A different embed_model clears the embeddings kept for the old one.
  EXPECT_EQ(store.embedding_count("nomic-embed-text"), 0);
  EXPECT_EQ(shell::load_config()["embed_model"], "mxbai-embed-large");
}

TEST_F(AppTest, SavingSettingsKeepsAnAppearanceChosenWhileTheWindowWasOpen) {
  DocumentsApp& app = open_app();  // "light"
  peer(app).open_settings();
  QTest::mouseClick(peer(app).theme_btn(), Qt::LeftButton);  // now "dark"
  // The settings window was opened while the appearance was light; its save must not put light
  // back.
  peer(peer(app).settings_win()).save();
  EXPECT_EQ(peer(app).config()["appearance"], "dark");
  EXPECT_EQ(shell::load_config()["appearance"], "dark");
  QTest::mouseClick(peer(app).theme_btn(), Qt::LeftButton);
  // The next click goes to system, which shows that the window's own state is dark as well.
  EXPECT_EQ(peer(app).theme_btn()->text().toStdString(), "\u25D0");  // dark -> system
}

TEST_F(AppTest, UnreadableSettingsAreSetAsideAndTheWindowSaysSoOnce) {
  const fs::path aside = shell::support_dir() / "settings.json.bad";
  // Removes a set-aside file left by an earlier run, so the check below reads this test's copy.
  fs::remove(aside);
  // Truncated JSON that cannot be parsed.
  std::ofstream(shell::settings_path(), std::ios::binary | std::ios::trunc) << "{\"passages\": 1";
  {
    DocumentsApp& app = open_app();
    EXPECT_EQ(text_of(peer(app).answer_box()),
              "Your settings could not be read, so every setting is back at its default. The "
              "unreadable file was kept as settings.json.bad.\n\n" +
                  shell::empty_state());
    QTest::mouseClick(peer(app).theme_btn(), Qt::LeftButton);  // a save
  }
  // The set-aside file holds the unreadable bytes unchanged.
  EXPECT_EQ(testing::read_file(aside), "{\"passages\": 1");
  app_->close();
  app_.reset();
  // The click above saved valid settings, so a second window shows only the empty state and no
  // notice.
  EXPECT_EQ(text_of(peer(open_app()).answer_box()), shell::empty_state());
  fs::remove(aside);
}

TEST_F(AppTest, ChildWindowsAreRaisedWhileOpenAndReopenedAfterClosing) {
  DocumentsApp& app = open_app();
  app.show();
  QTest::mouseClick(peer(app).library_btn(), Qt::LeftButton);
  QPointer<LibraryWindow> first = peer(app).library_win();
  ASSERT_TRUE(first);
  QTest::mouseClick(peer(app).library_btn(), Qt::LeftButton);
  // A second click raises the open window instead of making another.
  EXPECT_EQ(peer(app).library_win(), first);
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The QPointer turns null once the deferred deletion after close has run.
  EXPECT_FALSE(first);
  QTest::mouseClick(peer(app).library_btn(), Qt::LeftButton);
  EXPECT_TRUE(peer(app).library_win());

  QTest::mouseClick(peer(app).settings_btn(), Qt::LeftButton);
  QPointer<SettingsWindow> settings = peer(app).settings_win();
  ASSERT_TRUE(settings);
  QTest::mouseClick(peer(app).settings_btn(), Qt::LeftButton);
  EXPECT_EQ(peer(app).settings_win(), settings);
}

TEST_F(AppTest, ClosingDuringAScanCancelsItWithoutWaiting) {
  DocumentsApp& app = open_app();
  // There are 403 files in all, and the window is closed once the status line shows a file being
  // read.
  const auto docs = make_docs("docs", 400);
  ASSERT_TRUE(peer(app).library()->add_folder(docs.string()));
  peer(app).start_scan();
  ASSERT_TRUE(wait_until([&] { return peer(app).busy(); }));
  ASSERT_TRUE(
      wait_until([&] { return text_of(peer(app).status_label()).rfind("Reading ", 0) == 0; }));
  app.close();
  EXPECT_TRUE(app.closed());
  // The worker stops at its next file; the library holds fewer than all files.
  auto lib = peer(app).library();
  // A shared copy of the library outlives the window. Once its use count is 1, only this copy is
  // left, and the document count can be read.
  app_.reset();
  EXPECT_TRUE(wait_until([&] { return lib.use_count() == 1; }, 20000));
  EXPECT_LT(lib->store().summary().documents, 403);
}

}  // namespace
}  // namespace tarnwick::ui
