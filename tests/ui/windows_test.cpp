// The library window and the settings window.

#include <gtest/gtest.h>

#include <QTest>

#include "app_fixture.h"
#include "support/fake_model_server.h"
#include "ui/library_window.h"
#include "ui/settings_window.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;
using testing::wait_until;

std::string text_of(QLabel* l) { return l->text().toStdString(); }

// The texts of a card's labels, the full text (the tool tip) for elided ones.
std::vector<std::string> label_texts(QWidget* w) {
  std::vector<std::string> out;
  QList<QLabel*> labels = w->findChildren<QLabel*>();
  // A widget that is itself a label counts too, ahead of its children.
  if (auto* self = qobject_cast<QLabel*>(w)) labels.prepend(self);
  for (QLabel* l : labels) {
    // Labels with neither text nor tool tip hold nothing to compare and are skipped.
    if (l->text().isEmpty() && l->toolTip().isEmpty()) continue;
    // Text that is empty, ends in an ellipsis or equals the tip counts as shortened, and then the
    // tip is taken when it has one: a label showing "long na…" with the tip "long name.pdf" gives
    // "long name.pdf".
    const bool elided =
        l->text().isEmpty() || l->text().endsWith(QChar(0x2026)) || l->text() == l->toolTip();
    out.push_back((elided && !l->toolTip().isEmpty() ? l->toolTip() : l->text()).toStdString());
  }
  return out;
}

// The skipped part shows only when it is nonzero, and the folder-only note only when the third
// argument is false; counts get thousands separators.
TEST(CountsLine, PartsAppearOnlyWhenTheyApply) {
  EXPECT_EQ(counts_line(12, 0, true), "12 readable");
  EXPECT_EQ(counts_line(1, 3, true), "1 readable \u00B7 3 skipped");
  EXPECT_EQ(counts_line(0, 0, false), "0 readable \u00B7 this folder only");
  EXPECT_EQ(counts_line(12345, 1000, false),
            "12,345 readable \u00B7 1,000 skipped \u00B7 this folder only");
}

using LibraryWindowTest = AppFixture;

TEST_F(LibraryWindowTest, EmptyLibrary) {
  DocumentsApp& app = open_app();
  peer(app).open_library();
  EXPECT_TRUE(settle());
  LibraryWindow* win = peer(app).library_win();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->windowTitle(), "Library");
  EXPECT_EQ(win->size(), QSize(660, 560));
  EXPECT_EQ(win->minimumSize(), QSize(520, 420));
  // The library window is parented to the main window, yet it is a window of its own.
  EXPECT_EQ(win->parentWidget(), &app);
  EXPECT_TRUE(win->isWindow());
  EXPECT_EQ(text_of(peer(win).summary()), "0 documents \u00B7 0 passages");
  const auto items = peer(win).body_frame()->items();
  // An empty library shows a single item, the invitation to add a folder.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(label_texts(items[0]),
            std::vector<std::string>{"No folders yet. Add one and everything readable inside it "
                                     "becomes searchable."});
}

TEST_F(LibraryWindowTest, FolderCardsAndTheSkippedSection) {
  DocumentsApp& app = open_app();
  const auto docs = make_docs("docs");
  // These 75 unreadable files, plus the one stored below, make the 76 skipped.
  for (int i = 0; i < 75; ++i) dir_.write("bad/b" + std::to_string(100 + i) + ".docx", "nope");
  ASSERT_TRUE(peer(app).library()->add_folder(docs.string()));
  // The false shows up later as the card's "this folder only" note.
  ASSERT_TRUE(peer(app).library()->add_folder((dir_ / "bad").string(), false));
  peer(app).library()->scan();
  // A skipped document without a stored reason.
  core::DocumentInput noreason;
  // This skipped row has no error and is upserted straight into the store, not found by a scan.
  noreason.path = (dir_ / "bad" / "noreason.docx").string();
  noreason.folder = (dir_ / "bad").string();
  noreason.title = "0";
  noreason.ext = ".docx";
  noreason.status = "skipped";
  peer(app).library()->store().upsert_document(noreason);
  peer(app).library()->store().add_folder("/", true);  // a root: its name line is empty
  peer(app).open_library();
  EXPECT_TRUE(settle());
  LibraryWindow* win = peer(app).library_win();

  EXPECT_EQ(text_of(peer(win).summary()), "3 documents \u00B7 3 passages");
  const auto items = peer(win).body_frame()->items();
  ASSERT_EQ(items.size(), 5u);  // three folder cards, heading, skipped card
  // The root's card holds three texts where the others hold four.
  const auto root = label_texts(items[0]);
  // A folder registered after the scan has not been checked yet.
  EXPECT_EQ(root, (std::vector<std::string>{"/", "0 readable", "Not checked yet"}));
  EXPECT_EQ(label_texts(items[1]),
            (std::vector<std::string>{"bad", (dir_ / "bad").string(),
                                      "0 readable \u00B7 76 skipped \u00B7 this folder only",
                                      "Checked just now"}));
  EXPECT_EQ(label_texts(items[2]),
            (std::vector<std::string>{"docs", docs.string(), "3 readable", "Checked just now"}));
  EXPECT_EQ(text_of(qobject_cast<QLabel*>(items[3])), "Skipped (76)");
  const auto lines = label_texts(items[4]);
  ASSERT_EQ(lines.size(), 61u);  // the note and 60 documents, nothing about the rest
  EXPECT_EQ(lines[0],
            "These were found but could not be read. A PDF that is a photograph of a page has "
            "no text to index.");
  // With no stored reason, the line says unreadable.
  EXPECT_EQ(lines[1], "noreason.docx \u00B7 unreadable");
  // The reason in words; the technical text in the tool tip.
  EXPECT_EQ(lines[2], "b100.docx \u00B7 not a valid DOCX file");
  // Index 2 is the b100 label, after the note and the noreason line; its tip opens with the full
  // path, then a new line and the error type.
  const auto skipped_labels = items[4]->findChildren<QLabel*>();
  const std::string tip = skipped_labels[2]->toolTip().toStdString();
  EXPECT_EQ(tip.rfind((dir_ / "bad" / "b100.docx").string() + "\nBadZipFile: ", 0), 0u) << tip;

  // Remove asks first: declined, nothing changes; confirmed, the card goes
  // and the main status line changes.
  QPushButton* remove = nullptr;
  std::vector<std::string> names;
  for (QPushButton* b : items[1]->findChildren<QPushButton*>()) {
    names.push_back(b->text().toStdString());
    if (b->text() == "Remove") remove = b;
  }
  // The names are sorted so the check does not depend on child order; a folder card has just
  // Remove and Show.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Remove", "Show"}));
  ASSERT_NE(remove, nullptr);
  std::vector<std::string> asked;
  bool answer = false;
  // The confirmation is replaced by a recorder whose answer the test controls, so no dialog opens.
  peer(win).confirm_remove() = [&](const std::string& path) {
    asked.push_back(path);
    return answer;
  };
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_TRUE(settle());
  EXPECT_EQ(asked, std::vector<std::string>{(dir_ / "bad").string()});
  // Declined: the same five items and three folders remain.
  EXPECT_EQ(peer(win).body_frame()->items().size(), 5u);
  EXPECT_EQ(peer(app).library()->folders().size(), 3u);
  answer = true;
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_TRUE(settle());
  // Confirmed: the bad folder held every skipped document, so its card, the heading and the
  // skipped card all go, leaving five minus three, which is two.
  EXPECT_EQ(peer(win).body_frame()->items().size(), 2u);
  EXPECT_EQ(text_of(peer(app).status_label()),
            "3 documents \u00B7 3 passages \u00B7 quoting your documents");
}

TEST_F(LibraryWindowTest, AScanSkippedForWantOfTextSuggestsTextRecognition) {
  DocumentsApp& app = open_app();
  const auto folder = dir_ / "scans";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(peer(app).library()->add_folder(folder.string()));
  core::DocumentInput scan;
  scan.path = (folder / "scan.pdf").string();
  scan.folder = folder.string();
  scan.title = "scan";
  scan.ext = ".pdf";
  scan.status = "skipped";
  scan.error = "no selectable text (likely a scan)";
  // The stored error text is what marks this skipped row as a scanned PDF.
  peer(app).library()->store().upsert_document(scan);
  // Reopens the library and reads the second text of the last item, the skipped card, where index
  // 0 is its note.
  const auto reason_line = [&] {
    peer(app).open_library();
    EXPECT_TRUE(settle());
    return label_texts(peer(peer(app).library_win()).body_frame()->items().back()).at(1);
  };
  EXPECT_EQ(reason_line(),
            "scan.pdf \u00B7 a scanned PDF without text. Turn on \u201CRead scanned PDFs "
            "with text recognition\u201D in Settings to read it.");

  // Once text recognition is on and the window is refreshed, the hint to turn it on is dropped and
  // only the reason stays.
  shell::Settings config = base_settings();
  config["ocr_scanned_pdfs"] = true;
  peer(app).library()->update_config(config);
  peer(app).library_win()->refresh();
  EXPECT_TRUE(settle());
  EXPECT_EQ(label_texts(peer(peer(app).library_win()).body_frame()->items().back()).at(1),
            "scan.pdf \u00B7 a scanned PDF without text");
}

TEST_F(LibraryWindowTest, AddFolderRefreshesAfterItsScanStarts) {
  DocumentsApp& app = open_app();
  peer(app).open_library();
  LibraryWindow* win = peer(app).library_win();
  chosen_folder_ = make_docs("docs").string();
  QTest::mouseClick(peer(win).add_button(), Qt::LeftButton);
  EXPECT_EQ(chooser_calls_, 1);
  // The card, with its four texts, must appear after the click; wait_idle then lets the scan
  // finish.
  ASSERT_TRUE(wait_until([&] {
    return peer(win).body_frame()->items().size() == 1 &&
           label_texts(peer(win).body_frame()->items()[0]).size() == 4;
  }));
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(settle());
  // The scan's end refreshes the window too.
  EXPECT_EQ(label_texts(peer(win).body_frame()->items()[0])[2], "3 readable");
  EXPECT_EQ(label_texts(peer(win).body_frame()->items()[0])[3], "Checked just now");
  EXPECT_EQ(text_of(peer(win).summary()), "3 documents \u00B7 3 passages");
}

// ---- settings ----------------------------------------------------------------------

class SettingsWindowTest : public AppFixture {
 protected:
  // Each call replaces host_, deleting the earlier host and any window made on it, and clears
  // saved_ so only this window's save counts.
  SettingsWindow* open(const shell::Settings& config) {
    host_ = std::make_unique<QWidget>();
    saved_.reset();
    // The save callback only keeps a copy of what the window hands it.
    auto* w = new SettingsWindow(host_.get(), config, [this](const shell::Settings& s) {
      saved_ = s;
    });
    w->show();
    return w;
  }
  std::unique_ptr<QWidget> host_;
  std::optional<shell::Settings> saved_;
};

TEST_F(SettingsWindowTest, ShowsTheSettingsAndSavesExactlyTheEditedKeys) {
  shell::Settings config = base_settings();
  config["answer_backend"] = "ollama";
  config["passages"] = 7.9;  // a fraction is dropped
  config["openrouter_api_key"] = "sk-secret";
  config["appearance"] = "dark";
  config["ollama_url"] = "http://127.0.0.1:9";
  // The QPointer tracks the window so that its deletion can be seen at the end.
  QPointer<SettingsWindow> w = open(config);
  EXPECT_EQ(w->windowTitle(), "Settings");
  EXPECT_EQ(w->size(), QSize(620, 680));
  EXPECT_EQ(w->minimumSize(), QSize(560, 560));
  EXPECT_EQ(peer(w).backend_seg()->get(), "ollama");
  EXPECT_EQ(text_of(peer(w).backend_help()), "Local model only. Nothing leaves this computer.");
  EXPECT_EQ(text_of(peer(w).ollama_status()), "Checking for Ollama\u2026");
  // 7.9 shows as 7, and the key field shows one bullet for each of the stored key's nine
  // characters.
  EXPECT_EQ(peer(w).passages()->number(), 7);
  EXPECT_EQ(text_of(peer(w).passages_label()), "7 passages");
  EXPECT_EQ(peer(w).openrouter_key()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(peer(w).openrouter_key()->displayText(), QString(9, QChar(0x2022)));
  // Slider positions map to values: for passages, position 0 is 3 (see the last test), so 18
  // positions end at the maximum, 20.
  EXPECT_EQ(peer(w).passages()->positions(), 18);
  EXPECT_EQ(peer(w).max_mb()->positions(), 40);

  QTest::mouseClick(peer(w).backend_seg()->segment(2), Qt::LeftButton);
  EXPECT_EQ(text_of(peer(w).backend_help()),
            "Sends the question and the matched passages to OpenRouter, off this computer.");
  // Padding around typed texts is trimmed on save, and a blank embed model saves as
  // nomic-embed-text.
  peer(w).ollama_model()->setText("  qwen2.5:7b ");
  peer(w).openrouter_key()->setText(" sk-new\t");
  peer(w).openrouter_model()->setText(" some/model ");
  QTest::mouseClick(peer(w).length_seg()->segment(2), Qt::LeftButton);
  peer(w).passages()->setValue(peer(w).passages()->maximum());
  EXPECT_EQ(text_of(peer(w).passages_label()), "20 passages");
  // Position 1 of the size slider reads 10 MB.
  peer(w).max_mb()->setValue(1);
  EXPECT_EQ(text_of(peer(w).max_mb_label()), "10 MB");
  peer(w).dense()->setChecked(false);
  peer(w).embed_model()->setText(" \t ");
  peer(w).skip_hidden()->setChecked(false);
  peer(w).watch()->setChecked(false);
  EXPECT_EQ(peer(w).ocr()->text(), "Read scanned PDFs with text recognition (slower)");
  EXPECT_FALSE(peer(w).ocr()->isChecked());
  peer(w).ocr()->setChecked(true);
  QTest::mouseClick(peer(w).save_button(), Qt::LeftButton);

  ASSERT_TRUE(saved_);
  const shell::Settings& s = *saved_;
  EXPECT_EQ(s["answer_backend"], "openrouter");
  EXPECT_EQ(s["ollama_model"], "qwen2.5:7b");
  EXPECT_EQ(s["openrouter_api_key"], "sk-new");
  EXPECT_EQ(s["openrouter_model"], "some/model");
  EXPECT_EQ(s["answer_length"], "Thorough");
  EXPECT_EQ(s["passages"], 20);
  EXPECT_TRUE(s["passages"].is_number_integer());
  EXPECT_EQ(s["max_file_mb"], 10);
  EXPECT_EQ(s["dense_enabled"], false);
  EXPECT_EQ(s["embed_model"], "nomic-embed-text");
  EXPECT_EQ(s["skip_hidden"], false);
  EXPECT_EQ(s["watch_on_launch"], false);
  EXPECT_EQ(s["ocr_scanned_pdfs"], true);
  // appearance and ollama_url come back as given, and the equal size shows that no key was added
  // or lost.
  EXPECT_EQ(s["appearance"], "dark");
  EXPECT_EQ(s["ollama_url"], "http://127.0.0.1:9");
  EXPECT_EQ(s.size(), config.size());
  // The window deletes itself later after saving; flushing DeferredDelete events lets the QPointer
  // turn null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(w);  // closed and gone
}

TEST_F(SettingsWindowTest, OutOfRangeAndUnknownValues) {
  shell::Settings config = base_settings();
  config["answer_backend"] = "cloud";
  config["answer_length"] = 3;
  config["passages"] = 25;
  config["max_file_mb"] = 1;
  SettingsWindow* w = open(config);
  // An unknown backend or length selects no segment and leaves the help empty.
  EXPECT_EQ(peer(w).backend_seg()->get(), "");
  EXPECT_EQ(text_of(peer(w).backend_help()), "");
  EXPECT_EQ(peer(w).length_seg()->get(), "");
  // The labels show the stored values while the sliders clamp to their ends, 20 passages and 5 MB,
  // and saving writes the clamped numbers.
  EXPECT_EQ(text_of(peer(w).passages_label()), "25 passages");
  EXPECT_EQ(peer(w).passages()->number(), 20);
  EXPECT_EQ(text_of(peer(w).max_mb_label()), "1 MB");
  EXPECT_EQ(peer(w).max_mb()->number(), 5);
  peer(w).save();
  ASSERT_TRUE(saved_);
  EXPECT_EQ((*saved_)["passages"], 20);
  EXPECT_EQ((*saved_)["max_file_mb"], 5);
  EXPECT_EQ((*saved_)["answer_backend"], "cloud");  // nothing picked: kept
  EXPECT_EQ((*saved_)["answer_length"], 3);
}

TEST_F(SettingsWindowTest, CancelSavesNothing) {
  SettingsWindow* w = open(base_settings());
  peer(w).embed_model()->setText("other");
  // Cancel closes without calling the save callback.
  QTest::mouseClick(peer(w).cancel_button(), Qt::LeftButton);
  EXPECT_FALSE(saved_);
}

TEST_F(SettingsWindowTest, ModelProbeLine) {
  const std::string not_running =
      "Ollama is not running. Answers will quote your documents instead.";
  testing::FakeModelServer server;
  struct Case {
    std::vector<std::string> models;
    std::string line;
  };
  // An empty model list gives the same line as a server that cannot be reached, and eight
  // unordered models show sorted and cut to the first six.
  const std::vector<Case> cases = {
      {{}, not_running},
      {{"m8", "m2", "m1", "m7", "m3", "m6", "m5", "m4"},
       "Installed: m1, m2, m3, m4, m5, m6"},
      {{"llama3.1:8b"}, "Installed: llama3.1:8b"},
  };
  for (const Case& c : cases) {
    // Each case opens a fresh window against the same fake server, whose list changes per case.
    server.set_models(c.models);
    shell::Settings config = base_settings();
    config["ollama_url"] = server.url();
    SettingsWindow* w = open(config);
    EXPECT_TRUE(wait_until([&] { return text_of(peer(w).ollama_status()) == c.line; }, 5000))
        << text_of(peer(w).ollama_status());
  }
  SettingsWindow* w = open(base_settings());  // nothing listens there
  EXPECT_TRUE(wait_until([&] { return text_of(peer(w).ollama_status()) == not_running; }, 5000));
}

TEST_F(SettingsWindowTest, ReopeningAfterSaveShowsTheSavedValues) {
  DocumentsApp& app = open_app();
  peer(app).open_settings();
  // Position 0 saves as 3 passages, and a reopened window shows that stored value.
  peer(peer(app).settings_win()).passages()->setValue(0);
  peer(peer(app).settings_win()).save();
  EXPECT_EQ(shell::load_config()["passages"], 3);
  // Flushing deferred deletes destroys the saved window, so open_settings makes a new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(peer(app).settings_win());
  peer(app).open_settings();
  EXPECT_EQ(peer(peer(app).settings_win()).passages()->number(), 3);
  EXPECT_EQ(text_of(peer(peer(app).settings_win()).passages_label()), "3 passages");
}

}  // namespace
}  // namespace tarnwick::ui
