/*
 * Prepares each UI test. It swaps in an in-memory credential store, replaces the settings file
 * with base_settings and notes the log size, so log_since_start returns only this test's lines.
 * open_app builds the window on a database in the test's temporary folder, hooks the folder
 * chooser and the error box, and waits for the library to open. The wait helpers poll the window's
 * test-access state, and TearDown closes the window and runs deferred deletions.
 */
#include "app_fixture.h"

#include <QCoreApplication>
#include <fstream>

#include "shell/credential_store.h"
#include "shell/paths.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

void AppFixture::SetUp() {
  qt_app();
  shell::set_credential_store(std::make_unique<shell::MemoryCredentialStore>());
  shell::ensure_dirs();
  std::error_code ec;
  fs::remove(shell::settings_path(), ec);
  // The log's size in bytes now, the offset log_since_start reads from.
  log_start_ = fs::exists(shell::log_path()) ? fs::file_size(shell::log_path()) : 0;
  write_settings(base_settings());
}

void AppFixture::TearDown() {
  if (app_) {
    app_->close();
    app_.reset();
  }
  // Let deferred deletions of widgets run before the next test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  std::error_code ec;
  fs::remove(shell::settings_path(), ec);
}

shell::Settings AppFixture::base_settings() const {
  shell::Settings s = shell::default_config();
  s["answer_backend"] = "off";
  s["dense_enabled"] = false;
  s["watch_on_launch"] = false;
  s["watch_folders"] = false;
  s["ollama_url"] = "http://127.0.0.1:9";
  s["appearance"] = "light";
  return s;
}

void AppFixture::write_settings(const shell::Settings& settings) { shell::save_config(settings); }

ui::DocumentsApp& AppFixture::open_app() {
  app_ = std::make_unique<ui::DocumentsApp>(dir_ / "library.sqlite3");
  // Each call to the folder dialog is counted and answered with chosen_folder_.
  peer(*app_).choose_folder() = [this](const QString&) {
    ++chooser_calls_;
    return chosen_folder_;
  };
  peer(*app_).error_box() = [this](const QString& title, const QString& text) {
    // Each error box is recorded as "title|text" and never shown.
    error_boxes_.push_back(title.toStdString() + "|" + text.toStdString());
  };
  // The library opens on a worker; every test starts once it is open (or
  // once the window has said it cannot be).
  EXPECT_TRUE(wait_until([&] { return app_->library_open() || app_->closed(); }, 20000));
  return *app_;
}

fs::path AppFixture::make_docs(const std::string& name, int extra_files) {
  // The three files all mention tea. The tests count them as 3 documents and 3 passages, and with
  // extra_files 30 the folder holds 33 files that match "tea".
  dir_.write(name + "/green.md",
             "# Green tea\n\nGreen tea is steamed or pan fired soon after picking. Brew green tea "
             "at 80 degrees for two minutes.\n");
  dir_.write(name + "/black.txt",
             "Black tea is fully oxidised. Brew black tea with boiling water for four minutes.\n");
  dir_.write(name + "/notes/oolong.md",
             "# Oolong\n\nOolong tea sits between green tea and black tea.\n");
  for (int i = 0; i < extra_files; ++i) {
    dir_.write(name + "/extra/tea" + std::to_string(i) + ".txt",
               "Tea note " + std::to_string(i) + ": a cup of tea in the afternoon.\n");
  }
  return dir_ / name;
}

void AppFixture::register_and_scan(const fs::path& folder) {
  // ASSERT_TRUE returns from this method on failure, so a folder that was not added is never
  // scanned.
  ASSERT_TRUE(peer(*app_).library()->add_folder(folder.string()));
  peer(*app_).library()->scan();
}

std::string AppFixture::log_since_start() const {
  std::ifstream in(shell::log_path(), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // When the log is no longer than it was at SetUp, the result is empty.
  return log_start_ < all.size() ? all.substr(log_start_) : std::string();
}

bool AppFixture::wait_idle(int timeout_ms) {
  return wait_until([&] { return !peer(*app_).working(); }, timeout_ms);
}

bool AppFixture::settle(int timeout_ms) {
  return wait_until(
      [&] {
        ui::LibraryWindow* win = peer(*app_).library_win();
        // A window with no library window open counts as settled.
        return !peer(*app_).steps_pending() && !peer(*app_).status_pending() &&
               (win == nullptr || !peer(win).refreshing());
      },
      timeout_ms);
}

std::string AppFixture::card_title(QWidget* card) {
  // Each card helper returns an empty string when the card has no label of that object name.
  const auto* label = card->findChild<QLabel*>(QStringLiteral("twkd_card_title"));
  return label ? label->toolTip().toStdString() : std::string();
}

std::string AppFixture::card_body(QWidget* card) {
  // The body is rich text (the query's words marked); this is the text it shows.
  const auto* label = card->findChild<QLabel*>(QStringLiteral("twkd_card_body"));
  return label ? label->property("plain_text").toString().toStdString() : std::string();
}

std::string AppFixture::card_location(QWidget* card) {
  const auto* label = card->findChild<QLabel*>(QStringLiteral("twkd_card_location"));
  return label ? label->property("twkd_full_text").toString().toStdString() : std::string();
}

}  // namespace tarnwick::testing
