/*
 * Runs the single main window of a document library: a status line, an Ask/Find query row, a
 * progress bar, an answer panel, a coverage note over a sources label, a scrolling list of source
 * cards and a toolbar, all in one grid column. Every library call runs as a `workers_` job that
 * holds its own `shared_ptr` to the library and a `QPointer` to the window, and hands its result
 * back through `deliver_open`, which drops it once the window is closed. The flags `busy_` and
 * `folder_step_pending_` keep steps from overlapping, and `status_ticket_` decides which status
 * text wins. Start-up opens the library on a worker, shows the resting text and may schedule a
 * scan. Closing cancels the library, closes the side windows, waits for jobs and then closes the
 * library. `main` allows one instance, runs the event loop, and ends the process at once if jobs
 * are still alive.
 */
#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QShortcut>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "core/answer/coverage.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/text/highlight.h"
#include "core/text/text.h"
#include "shell/brand.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/platform_words.h"
#include "shell/single_instance.h"
#include "ui/app_icon.h"
#include "ui/reveal.h"
#include "ui/source_card.h"
#include "ui/worker.h"

namespace tarnwick::ui {
namespace {

// Delay in milliseconds before the launch scan that `on_library_open` schedules with a single-shot
// timer.
constexpr int kStartupScanMs = 400;
// Most passages a Find lists; when the search returns exactly this many, `run_query` also asks the
// library how many passages match in all.
constexpr int kFindLimit = 25;
// Counting matches further than this would cost more than the search itself.
constexpr std::int64_t kCountLimit = 1000;
// Separator between the parts of the status line: a middle dot with a space on each side.
constexpr const char* kSep = " \u00B7 ";
// Compared by exact equality with each progress message in `on_progress`, and also used as the
// start of the status text while the finishing timer runs.
constexpr const char* kFinishingIndex = "Finishing the index";
// Dynamic properties of a source card: what its "Open" opens.
constexpr const char* kCardPath = "twkd_path";
// Holds the citation's page, or an invalid `QVariant` when it has none; `eventFilter` reads both
// properties back when Enter is pressed on a card.
constexpr const char* kCardPage = "twkd_page";

// Reads the `std::string` as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

std::string failure_text(const std::exception& e) { return e.what(); }

// Hands `fn` to the window on the interface thread; dropped once the window
// is closed or gone. Any thread.
void deliver_open(const QPointer<DocumentsApp>& window, std::function<void(DocumentsApp&)> fn) {
  // The `closed()` check runs on the interface thread at delivery time, so a job that finishes
  // after `on_close` has begun is dropped even though the window object still exists.
  deliver<DocumentsApp>(window, [fn = std::move(fn)](DocumentsApp& app) {
    if (!app.closed()) fn(app);
  });
}

// Shown once above the resting text when the settings file could not be read.
std::string settings_reset_notice(const shell::LoadReport& report) {
  // Ends with a blank line so the resting text that `on_library_open` appends starts as its own
  // paragraph.
  std::string text = "Your settings could not be read, so every setting is back at its default.";
  if (!report.kept_as.empty()) {
    text += " The unreadable file was kept as " + report.kept_as.filename().string() + ".";
  }
  return text + "\n\n";
}

// The Find summary when more passages match than are listed.
std::string match_summary(const core::MatchCount& matches, std::size_t shown) {
  // With a count of 1000 and `more` set, the summary starts "More than " followed by 1000 in
  // grouped digits; without `more` it is just the grouped count.
  const std::string count = matches.more ? "More than " + core::group_digits(matches.count)
                                         : core::group_digits(matches.count);
  return count + " passages match. The closest " + std::to_string(shown) + " are listed below.";
}

// Returns 0 when the key is missing or is not a number, so `show_status` treats absent counts as
// zero; a status with no "folders" key therefore shows the tagline.
long long count_of(const nlohmann::ordered_json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

// Shows, raises and activates `window` when it is open; false when it is not.
bool bring_forward(QWidget* window) {
  // Used by `open_library` and `open_settings`, so a second request raises the window that is
  // already open instead of building another.
  if (window == nullptr) return false;
  window->show();
  window->raise();
  window->activateWindow();
  return true;
}

}  // namespace

// ---- start-up -----------------------------------------------------------------------

DocumentsApp::DocumentsApp(std::optional<std::filesystem::path> db_path) : QMainWindow(nullptr) {
  // The object name is the selector the style sheet on the next line targets.
  setObjectName(QStringLiteral("twkd_main_window"));
  themed(this, QStringLiteral("#twkd_main_window { background: %1; }").arg(pair_css(BG)));
  setWindowTitle(q(shell::app_name()));
  setWindowIcon(app_icon());
  resize(880, 720);
  setMinimumSize(720, 560);

  shell::ensure_dirs();
  shell::LoadReport settings_report;
  // `settings_report` is filled by the load; `reset` tells whether the file was unreadable and
  // replaced by defaults.
  config_ = shell::load_config(true, &settings_report);
  set_appearance(core::setting_text(config_, "appearance", "system"));
  // Said once: the broken file is set aside, so the next start loads normally.
  if (settings_report.reset) startup_notice_ = settings_reset_notice(settings_report);

  // Folder choice, launching, revealing and error boxes are reached through these members.
  // `getExistingDirectory` returns an empty string when the dialog is cancelled, and `add_folder`
  // treats an empty path as a cancel.
  choose_folder_ = [this](const QString& title) {
    return QFileDialog::getExistingDirectory(this, title, QDir::homePath()).toStdString();
  };
  launch_ = [](const Launch& launch) { start_launch(launch); };
  reveal_ = [](const std::string& path) { reveal(path); };
  // Ticks once a second; each tick rewrites the status with the whole seconds since
  // `start_finishing` started the clock (75000 ms gives 75). Because it writes through
  // `set_status_text`, each tick also supersedes any status read still in flight.
  finishing_timer_.setInterval(1000);
  connect(&finishing_timer_, &QTimer::timeout, this, [this] {
    set_status_text(q(std::string(kFinishingIndex) + " (" +
                      core::elapsed_clock(finishing_clock_.elapsed() / 1000) + ")"));
  });
  error_box_ = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };

  // The widgets must exist before the shortcuts, which click the toolbar buttons, and before the
  // library opens, since `on_library_open` writes to the answer panel and status line.
  build_layout();
  install_shortcuts();
  entry_->setFocus();
  // With no path given, the default library database from `shell::library_db()` is opened.
  open_library_file(db_path.value_or(shell::library_db()));
}

void DocumentsApp::open_library_file(const std::filesystem::path& db_path) {
  // Opening reads the schema, and whether any folder is registered yet is the
  // one thing the first screen waits for: both run together on a worker.
  workers_.start(
      [window = QPointer<DocumentsApp>(this), db_path, config = config_](std::stop_token) {
        try {
          // The library is built off the interface thread from a copy of `config_` taken when this
          // job was started; holding it in a `shared_ptr` lets every later job keep it alive while
          // it runs.
          auto library = std::make_shared<core::Library>(db_path, config);
          // Read here so that the first screen can choose between the ready text and the empty
          // text without a second job.
          const bool has_folders = !library->folders().empty();
          deliver_open(window, [library = std::move(library), has_folders](DocumentsApp& app) {
            app.on_library_open(library, has_folders);
          });
        } catch (const std::exception& e) {
          // A failure ends in `on_open_failed`, which shows the message and closes the window.
          const std::string message = failure_text(e);
          deliver_open(window, [message](DocumentsApp& app) { app.on_open_failed(message); });
        }
      });
}

void DocumentsApp::on_library_open(std::shared_ptr<core::Library> library, bool has_folders) {
  library_ = std::move(library);
  // The settings notice, if any, is shown once ahead of the resting text and then cleared.
  show_answer(startup_notice_ + resting_text(has_folders));
  startup_notice_.clear();
  refresh_status();
  // The launch scan runs only when "watch_on_launch" is on (default true) and a folder exists;
  // `start_scan(true)` is quiet, so it never opens a folder chooser.
  if (core::setting_bool(config_, "watch_on_launch", true) && has_folders) {
    QTimer::singleShot(kStartupScanMs, this, [this] { guarded([this] { start_scan(true); }); });
  }
  guarded([this] { apply_watch_setting(); });
}

void DocumentsApp::on_open_failed(const std::string& message) {
  shell::log("[App] could not open the library: " + message);
  // `QMessageBox::critical` is modal, so the window closes only after the message has been
  // dismissed.
  error_box_(q(shell::app_name()), q("The library could not be opened: " + message));
  close();
}

void DocumentsApp::step_failed(const std::string& message) {
  shell::log("[UI] " + message);
  // Written through `set_status_text`, so this message supersedes any status read already in
  // flight.
  set_status_text(q("Something went wrong: " + message));
}

DocumentsApp::~DocumentsApp() {
  // Covers a window destroyed without a close event; `closed_` makes the shutdown run at most
  // once.
  if (!closed_) on_close();
}

void DocumentsApp::build_layout() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  // Rows 3 (answer) and 5 (cards) share the spare height 3 to 4; `set_answer_compact` sets row 3's
  // stretch to 0 and back.
  grid->setRowStretch(3, 3);
  grid->setRowStretch(5, 4);

  // Row 0: status line.
  status_label_ = body(central, QString(), 12);
  status_label_->setAlignment(Qt::AlignCenter);
  grid->addWidget(margined(status_label_, margins(24, 24, 16, 8)), 0, 0);

  // Row 1: query row.
  QFrame* query = transparent_frame(central);
  auto* row = new QGridLayout(query);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->setColumnStretch(1, 1);
  std::vector<QString> modes;
  // The tool tips set further down treat segment 0 as Ask and segment 1 as Find.
  for (const char* m : kModes) modes.push_back(QString::fromLatin1(m));
  mode_seg_ = pill_segment(query, modes, [this](const QString& v) { on_mode(v); });
  // Starts in Ask, matching the placeholder and the button text set below.
  mode_seg_->set(QStringLiteral("Ask"));
  mode_seg_->setFixedWidth(150);
  row->addWidget(margined(mode_seg_, margins(0, 10, 0, 0), Qt::AlignVCenter), 0, 0);
  entry_ = new QLineEdit(query);
  entry_->setFixedHeight(46);
  entry_->setPlaceholderText(QStringLiteral("Ask your library a question"));
  themed(entry_, QStringLiteral("QLineEdit { background: %1; color: %2; border: none;"
                                " border-radius: 23px; padding: 0 18px; font-size: 15px; }"
                                "QLineEdit:focus { border: 2px solid %3; padding: 0 16px; }")
                     .arg(pair_css(kSurface), pair_css(kInk), pair_css(kFocusRing)));
  // Enter in the entry and the button both call `run` through `guarded`, so a thrown error lands
  // in the status line.
  connect(entry_, &QLineEdit::returnPressed, this, [this] { guarded([this] { run(); }); });
  // The filter lets the Down arrow move focus from the entry to the first source card.
  entry_->installEventFilter(this);
  row->addWidget(entry_, 0, 1);
  go_btn_ = primary_button(query, QStringLiteral("Ask"), [this] { guarded([this] { run(); }); },
                           {.width = 92, .height = 46});
  row->addWidget(margined(go_btn_, margins(10, 0, 0, 0)), 0, 2);
  grid->addWidget(margined(query, margins(24, 0)), 1, 0);

  // Row 2: progress bar, hidden until busy.
  progress_ = new ProgressBar(central);
  progress_cell_ = margined(progress_, margins(24, 24, 10, 4));
  grid->addWidget(progress_cell_, 2, 0);
  // Hidden until `set_busy(true)` shows it.
  progress_cell_->hide();

  // Row 3: answer panel.
  answer_box_ = new QPlainTextEdit(central);
  answer_box_->setReadOnly(true);
  answer_box_->setFrameShape(QFrame::NoFrame);
  // Also breaks inside long unbroken words such as paths, so no line is wider than the panel.
  answer_box_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  answer_box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  answer_box_->setObjectName(QStringLiteral("twkd_answer"));
  themed(answer_box_,
         QStringLiteral(
             "#twkd_answer { background: %1; color: %2; border: none;"
             " border-radius: 18px; padding: 10px 12px; font-size: 14px;"
             " selection-background-color: %3; selection-color: %4; }"
             "#twkd_answer:focus { border: 2px solid %3; padding: 8px 10px; }"
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 8px 2px; }"
             "QScrollBar::handle:vertical { background: %5; border-radius: 3px;"
             " min-height: 24px; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
             " { background: none; }")
             .arg(pair_css(kSurface), pair_css(kInk), pair_css(kAccent), pair_css(kSurfaceHi),
                  pair_css(kHover)));
  grid->addWidget(margined(answer_box_, margins(24, 24, 8, 0)), 3, 0);
  // The filter refits a compact answer whenever the panel is resized.
  answer_box_->installEventFilter(this);

  // Row 4: the coverage note over the sources label.
  QFrame* labels = transparent_frame(central);
  auto* label_rows = new QVBoxLayout(labels);
  label_rows->setContentsMargins(0, 0, 0, 0);
  label_rows->setSpacing(6);
  coverage_note_ = body(labels, QString(), 12, kFaint);
  coverage_note_->setWordWrap(true);
  // Stays hidden unless `render_answer` sets a non-empty note for an extractive answer.
  coverage_note_->hide();
  label_rows->addWidget(coverage_note_);
  sources_label_ = body(labels, QString(), 12);
  label_rows->addWidget(sources_label_);
  grid->addWidget(margined(labels, margins(28, 28, 12, 4)), 4, 0);

  // Row 5: source cards.
  sources_ = new ScrollList(central);
  grid->addWidget(margined(sources_, margins(20, 20, 0, 0)), 5, 0);

  // Row 6: toolbar.
  QFrame* toolbar = transparent_frame(central);
  auto* tools = new QHBoxLayout(toolbar);
  tools->setContentsMargins(0, 0, 0, 0);
  tools->setSpacing(0);
  // Normalized because `appearance_glyph().at(mode)` below throws for a key the map lacks.
  const std::string mode =
      normalize_appearance(core::setting_text(config_, "appearance", "system"));
  add_btn_ =
      icon_button(toolbar, QStringLiteral("\uFF0B"), [this] { guarded([this] { add_folder(); }); });
  scan_btn_ = icon_button(toolbar, QStringLiteral("\u21BB"),
                          [this] { guarded([this] { start_scan(false); }); });
  library_btn_ = icon_button(toolbar, QStringLiteral("\u2630"),
                             [this] { guarded([this] { open_library(); }); });
  settings_btn_ = icon_button(toolbar, QStringLiteral("\u2699"),
                              [this] { guarded([this] { open_settings(); }); });
  theme_btn_ = icon_button(toolbar, q(appearance_glyph().at(mode)),
                           [this] { guarded([this] { cycle_appearance(); }); });
  add_btn_->setToolTip(QStringLiteral("Add a folder (Ctrl+O)"));
  scan_btn_->setToolTip(QStringLiteral("Check your folders for changes (Ctrl+R)"));
  library_btn_->setToolTip(QStringLiteral("Library (Ctrl+Shift+L)"));
  settings_btn_->setToolTip(QStringLiteral("Settings (Ctrl+,)"));
  mode_seg_->segment(0)->setToolTip(QStringLiteral("Ask a question (Ctrl+1)"));
  mode_seg_->segment(1)->setToolTip(QStringLiteral("Find a word or phrase (Ctrl+2)"));
  theme_btn_->setToolTip(QStringLiteral("Appearance"));
  // The toolbar holds these five buttons in this order, each with 5 px of space on either side.
  for (QPushButton* b : {add_btn_, scan_btn_, library_btn_, settings_btn_, theme_btn_}) {
    tools->addWidget(margined(b, margins(5, 0)));
  }
  grid->addWidget(margined(toolbar, margins(0, 0, 10, 16)), 6, 0, Qt::AlignHCenter);
}

// Only `std::exception` is caught; it is logged and shown as "Something went wrong: …", and the
// status line is written only when it already exists.
void DocumentsApp::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    shell::log("[UI] " + failure_text(e));
    if (status_label_) set_status_text(q("Something went wrong: " + failure_text(e)));
  }
}

// ---- main window ------------------------------------------------------------------------

std::string DocumentsApp::resting_text(bool has_folders) {
  return has_folders ? shell::ready_state() : shell::empty_state();
}

// Each read takes a new ticket. If reads 5 and 6 are in flight and 6 lands first, it is shown, and
// 5 is dropped because 5 no longer equals `status_ticket_`. `set_status_text` also takes a ticket,
// so a message written after a read began outlives that read.
void DocumentsApp::refresh_status() {
  if (closed_ || !library_) return;
  const int ticket = ++status_ticket_;
  // Counted down at delivery, whether or not the result is shown.
  ++status_reads_pending_;
  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_, ticket](std::stop_token) {
    std::optional<nlohmann::ordered_json> status;
    std::string failure;
    try {
      status = lib->status();
    } catch (const std::exception& e) {
      failure = failure_text(e);
      shell::log("[UI] " + failure);
    }
    deliver_open(window, [ticket, status = std::move(status), failure](DocumentsApp& app) {
      --app.status_reads_pending_;
      // A later read, or a message written since, has the last word.
      if (ticket != app.status_ticket_) return;
      if (status) {
        app.show_status(*status);
      } else {
        // Written straight to the label rather than through `set_status_text`, so the ticket is
        // not advanced.
        app.status_label_->setText(q("Something went wrong: " + failure));
      }
    });
  });
}

void DocumentsApp::set_status_text(const QString& text) {
  ++status_ticket_;
  status_label_->setText(text);
}

void DocumentsApp::show_status(const nlohmann::ordered_json& status) {
  // Kept in `last_status_` before the check below, so it is stored even when only the tagline is
  // shown.
  last_status_ = status;
  if (count_of(status, "folders") == 0) {
    status_label_->setText(q(shell::tagline()));
    return;
  }
  std::string line = core::group_digits(count_of(status, "documents")) + " documents";
  line += kSep + core::group_digits(count_of(status, "passages")) + " passages";
  // A missing backend reads as empty and falls to the last branch. For example, "ollama" gives
  // documents, passages and "answering locally with" the configured "ollama_model".
  const std::string backend = status.value("answer_backend", std::string());
  if (backend == "ollama") {
    line += kSep + ("answering locally with " + core::setting_text(config_, "ollama_model", ""));
  } else if (backend == "openrouter") {
    line += kSep + shell::platform_words("answering through OpenRouter (leaves this Mac)");
  } else {
    line += kSep + std::string("quoting your documents");
  }
  // Added only when more than zero files were skipped.
  if (const long long skipped = count_of(status, "skipped"); skipped > 0) {
    line += kSep + core::group_digits(skipped) + " skipped";
  }
  if (watch_state_.limit_reached()) line += kSep + std::string("watch limit reached");
  status_label_->setText(q(line));
}

void DocumentsApp::set_busy(bool busy, const std::string& message) {
  busy_ = busy;
  // Disabled buttons also stop the Ctrl+O, Ctrl+R and F5 shortcuts, which click them.
  for (QPushButton* b : {go_btn_, scan_btn_, add_btn_}) b->setEnabled(!busy);
  if (busy) {
    progress_cell_->show();
    // An empty message leaves the current status text in place.
    if (!message.empty()) set_status_text(q(message));
  } else {
    progress_cell_->hide();
    progress_->set_value(0);
    // Leaving the busy state rereads the status; a message written after this point, such as the
    // scan summary in `scan_done`, takes a newer ticket and wins.
    refresh_status();
  }
}

void DocumentsApp::on_mode(const QString& value) {
  // The button text follows the mode, so it reads "Ask" or "Find".
  go_btn_->setText(value);
  entry_->setPlaceholderText(value == QLatin1String("Ask")
                                 ? QStringLiteral("Ask your library a question")
                                 : QStringLiteral("Find a word or phrase"));
}

void DocumentsApp::open_library() {
  // Raises the window already open; before the library has opened, nothing happens.
  if (bring_forward(library_win_) || !library_) return;
  LibraryWindow::Actions actions;
  actions.add = [this] { guarded([this] { add_folder(); }); };
  actions.remove = [this](const std::string& path) {
    guarded([this, path] { remove_folder(path); });
  };
  actions.show = [this](const std::string& path) { show_source(path, SourceKind::kFolder); };
  library_win_ = new LibraryWindow(this, library_, workers_, std::move(actions));
  // Kept as a separate flag next to the pointer and cleared when the window is destroyed.
  library_win_open_.store(true);
  connect(library_win_, &QObject::destroyed, this, [this] { library_win_open_.store(false); });
  library_win_->show();
}

void DocumentsApp::open_settings() {
  if (bring_forward(settings_win_) || !library_) return;
  settings_win_ = new SettingsWindow(this, config_, [this](const shell::Settings& config) {
    // `config` is taken by reference, which works because `guarded` calls the lambda before this
    // callback returns.
    guarded([this, &config] { save_settings(config); });
  });
  settings_win_->show();
}

void DocumentsApp::save_settings(const shell::Settings& config) {
  const auto old_it = config_.find("embed_model");
  // A missing "embed_model" counts as null, so absent before and after counts as unchanged.
  const nlohmann::ordered_json old_model = old_it == config_.end() ? nullptr : *old_it;
  // The appearance belongs to the appearance button: a settings window opened
  // before the last click still holds the older mode, which must not come back.
  const auto appearance_it = config_.find("appearance");
  std::optional<nlohmann::ordered_json> appearance_now;
  if (appearance_it != config_.end()) appearance_now = *appearance_it;
  config_ = config;
  // The appearance in force now overwrites whatever the settings window held.
  if (appearance_now) config_["appearance"] = *appearance_now;
  shell::save_config(config_);
  // The new settings are saved to disk and handed to the library before the model comparison
  // below.
  library_->update_config(config_);
  const auto new_it = config_.find("embed_model");
  const nlohmann::ordered_json new_model = new_it == config_.end() ? nullptr : *new_it;
  apply_watch_setting();
  // The same embedding model needs only a fresh status read.
  if (new_model == old_model) {
    refresh_status();
    return;
  }
  // Vectors of another model would rank nothing; the status is read once they are gone.
  ++changes_pending_;
  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_](std::stop_token) {
    std::string failure;
    try {
      lib->clear_embeddings();
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    deliver_open(window, [failure](DocumentsApp& app) {
      --app.changes_pending_;
      if (failure.empty()) {
        app.refresh_status();
      } else {
        app.step_failed(failure);
      }
    });
  });
}

void DocumentsApp::cycle_appearance() {
  const std::string current =
      normalize_appearance(core::setting_text(config_, "appearance", "system"));
  std::size_t i = 0;
  while (i < kAppearances.size() && current != kAppearances[i]) ++i;
  const std::string next = kAppearances[(i + 1) % kAppearances.size()];
  config_["appearance"] = next;
  // Saved at once, so a later `save_settings` keeps this mode.
  shell::save_config(config_);
  set_appearance(next);
  theme_btn_->setText(q(appearance_glyph().at(next)));
}

void DocumentsApp::on_close() {
  if (closed_) return;
  // Set first, so `deliver_open` drops every result that arrives from here on.
  closed_ = true;
  // The watching thread goes first: it uses the library and reports here.
  live_.reset();
  // A running scan or embedding pass stops at its next file or batch; every
  // other job stops at its next step. They are waited for, up to a bound.
  if (library_) library_->cancel();
  // The side windows close before the wait for jobs.
  if (library_win_) library_win_->close();
  if (settings_win_) settings_win_->close();
  // Waits for jobs no longer than `close_wait_`.
  workers_.close(close_wait_);
  if (!library_) return;
  // An error while closing the library is only logged, so the close still completes.
  try {
    library_->close();
  } catch (const std::exception& e) {
    shell::log("[UI] " + failure_text(e));
  }
}

void DocumentsApp::closeEvent(QCloseEvent* event) {
  on_close();
  // The close is always accepted.
  event->accept();
}

// ---- Ask and Find ----------------------------------------------------------------------------

void DocumentsApp::run() {
  // Ignored while busy, while a folder check or folder add is pending, or before the library has
  // opened.
  if (busy_ || folder_step_pending_ || !library_) return;
  // The query is stripped first, so a query of only whitespace is ignored.
  const std::string query = core::utf8::strip(entry_->text().toStdString());
  if (query.empty()) return;
  // The mode and the words as they were when asked.
  const std::string mode = mode_seg_->get() == QLatin1String("Find") ? "Find" : "Ask";
  // Whether a folder exists is read on a worker, and the query runs when that answer comes back.
  check_folders([this, query, mode](bool has_folders) { run_query(query, mode, has_folders); });
}

void DocumentsApp::run_query(const std::string& query, const std::string& mode, bool has_folders) {
  // Checked again, because a scan may have started while the folder check ran.
  if (busy_) return;
  if (!has_folders) {
    // Say why a folder chooser opens instead of an answer.
    set_status_text(
        QStringLiteral("There is nothing to search yet. Choose a folder of documents, and your "
                       "questions are answered from it."));
    // Passing true makes a cancelled chooser reread the status, which replaces the hint above.
    add_folder(true);
    return;
  }
  // Set before the job starts, so the cards and the bold words in the answer use this query's
  // terms.
  highlight_terms_ = core::highlight_terms(query);
  set_busy(true, "Reading your library\u2026");
  progress_->set_indeterminate(true);
  // Clears the answer text and the old cards while the job runs.
  show_answer("", true);

  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_, query,
                  mode](std::stop_token stop) {
    try {
      ResultContext context;
      if (mode == "Ask") {
        core::Answer result = lib->ask(query);
        // Closing the window meanwhile: nothing more to read or show.
        if (stop.stop_requested()) return;
        // The folder list goes with the result so `location_line` can place each card's path.
        context.folders = lib->folders();
        deliver_open(window,
                     [result = std::move(result), context = std::move(context)](DocumentsApp& app) {
                       app.result_context_ = context;
                       app.render_answer(result);
                     });
        return;
      }
      std::vector<core::Hit> hits = lib->search(query, kFindLimit);
      if (stop.stop_requested()) return;
      context.folders = lib->folders();
      // Counting happens only when the list is full: 25 hits lead to a count of up to
      // `kCountLimit`, while 12 hits are counted simply by the list's size.
      if (hits.size() == static_cast<std::size_t>(kFindLimit) && !stop.stop_requested()) {
        try {
          // A failed count is only logged, and the hits are still shown.
          context.matches = lib->count_matches(query, kCountLimit);
        } catch (const std::exception& e) {
          // The listed passages are still right; only the count is missing.
          shell::log("[Query] counting matches: " + failure_text(e));
        }
      }
      deliver_open(
          window, [query, hits = std::move(hits), context = std::move(context)](DocumentsApp& app) {
            app.result_context_ = context;
            app.render_hits(query, hits);
          });
    } catch (const std::exception& e) {
      const std::string message = failure_text(e);
      shell::log("[Query] " + message);
      deliver_open(window, [message](DocumentsApp& app) { app.fail(message); });
    }
  });
}

void DocumentsApp::end_busy() {
  // The indeterminate mode is switched off before `set_busy` hides and resets the bar.
  progress_->set_indeterminate(false);
  set_busy(false);
}

void DocumentsApp::fail(const std::string& message) {
  end_busy();
  set_answer_compact(false);
  // The error takes the full-height panel, and the sources label is emptied.
  show_answer("Something went wrong: " + message);
  sources_label_->setText(QString());
}

void DocumentsApp::render_answer(const core::Answer& result) {
  // Once set, `scan_done` no longer replaces the panel with the resting text.
  answered_ = true;
  end_busy();
  set_answer_compact(false);
  show_answer(result.text, true);
  // Only extractive answers get bold terms and a coverage note; `show_answer` hid the note a
  // moment earlier, so any other answer shows none.
  if (result.backend == "extractive") {
    mark_answer_terms();
    const std::string note = core::answer_coverage(result).note();
    coverage_note_->setText(q(note));
    coverage_note_->setVisible(!note.empty());
  }
  // With no citations, the label is emptied and the context dropped.
  if (result.citations.empty()) {
    sources_label_->setText(QString());
    result_context_ = {};
    return;
  }
  std::string label;
  // Generated answers list their sources in the order used; other answers only say where the text
  // came from.
  if (result.is_generated()) {
    label = "Sources, in the order the answer used them";
  } else {
    label = "Where these came from";
    if (result.backend == "extractive") {
      label += " \u00B7 no model is running, so this is quoted, not written";
    }
  }
  sources_label_->setText(q(label));
  for (const auto& c : result.citations) {
    // Each card is titled "[n]" plus the citation's locator, and its body is plain text clipped by
    // `core::clip` at 400.
    add_source_card("[" + std::to_string(c.number) + "] " + c.locator(),
                    core::clip(core::plain_text(c.text), 400), c.path, c.page);
  }
  // Reset only after the cards are built, since `add_source_card` reads `result_context_.folders`.
  result_context_ = {};
}

void DocumentsApp::render_hits(const std::string& query, const std::vector<core::Hit>& hits) {
  answered_ = true;
  end_busy();
  if (hits.empty()) {
    show_answer(
        "Nothing in the library matched that. Try different words, or add the folder that would "
        "hold it.",
        true);
    set_answer_compact(true);
    sources_label_->setText(QString());
    result_context_ = {};
    return;
  }
  const auto& matches = result_context_.matches;
  // With 25 hits and a count of 40, the summary says 40 match and the closest 25 are listed; with
  // a count of 25 and `more` unset, the plainer line below is used.
  if (matches && (matches->more || matches->count > static_cast<std::int64_t>(hits.size()))) {
    show_answer(match_summary(*matches, hits.size()), true);
  } else {
    show_answer(std::to_string(hits.size()) + " passages match. The closest are listed below.",
                true);
  }
  // Compact mode shrinks the panel to the summary's height, leaving room for the cards.
  set_answer_compact(true);
  // Set again from the query this result belongs to.
  highlight_terms_ = core::highlight_terms(query);
  sources_label_->setText(q("Passages for \u201C" + query + "\u201D"));
  for (const auto& h : hits) {
    // Each card shows a snippet of up to 320 around the query, cut by `core::snippet`.
    add_source_card(h.locator(), core::snippet(h.text, query, 320), h.path, h.page);
  }
  result_context_ = {};
}

void DocumentsApp::show_answer(const std::string& text, bool clear_sources) {
  // Hidden on every new text; `render_answer` shows it again when an extractive answer has a note.
  coverage_note_->hide();
  answer_box_->setReadOnly(false);
  answer_box_->setPlainText(q(text));
  answer_box_->setReadOnly(true);
  // Cards are removed only when asked; the startup and error texts leave them in place.
  if (clear_sources) sources_->clear();
}

void DocumentsApp::add_source_card(const std::string& title, const std::string& body_text,
                                   const std::string& path, std::optional<int> page) {
  QFrame* box = card(sources_->content());
  // Tab focus lets a card hold focus, which the arrow keys and Enter in `eventFilter` rely on.
  box->setFocusPolicy(Qt::TabFocus);
  box->setProperty(kCardPath, q(path));
  box->setProperty(kCardPage, page ? QVariant(*page) : QVariant());
  box->installEventFilter(this);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  QLabel* title_label = heading(box, QString(), 13);
  title_label->setObjectName(QStringLiteral("twkd_card_title"));
  elide_text(title_label, q(title));
  grid->addWidget(margined(title_label, margins(14, 14, 10, 2)), 0, 0);
  // The passage wraps at the card's width; its words are escaped, never read
  // as markup, and the query's words stand out.
  const std::string stripped = core::utf8::strip(body_text);
  QLabel* text = body(box, QString(), 12, kMuted);
  text->setObjectName(QStringLiteral("twkd_card_body"));
  text->setWordWrap(true);
  // The stripped text is kept on the label as its "plain_text" property.
  text->setProperty("plain_text", q(stripped));
  themed_text(text, highlighted_html(stripped, highlight_terms_));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Where the file lies, under the title; the whole path in the tool tip.
  QLabel* where = body(box, QString(), 11, kMuted);
  where->setObjectName(QStringLiteral("twkd_card_location"));
  // Elided in the middle so both ends of the location stay visible.
  elide_text(where, q(location_line(path, result_context_.folders)), Qt::ElideMiddle);
  where->setToolTip(q(path));
  grid->addWidget(margined(where, margins(14, 14, 0, 4)), 1, 0);
  grid->addWidget(margined(text, margins(14, 14, 0, 10)), 2, 0);

  QFrame* buttons = transparent_frame(box);
  auto* col = new QVBoxLayout(buttons);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  QPushButton* open =
      quiet_button(buttons, QStringLiteral("Open"), [this, path, page] { open_source(path, page); },
                   {.width = 66, .height = 28});
  QPushButton* show = quiet_button(buttons, QStringLiteral("Show"),
                                   [this, path] { show_source(path, SourceKind::kDocument); },
                                   {.width = 66, .height = 28});
  col->addWidget(margined(open, margins(0, 0, 0, 5)));
  col->addWidget(show);
  // The button column spans all three rows of the card and is centred beside them.
  grid->addWidget(margined(buttons, margins(4, 12, 0, 0)), 0, 1, 3, 1, Qt::AlignCenter);

  sources_->add(box, margins(4, 4, 0, 8));
}

// ---- opening sources ----------------------------------------------------------------------

void DocumentsApp::open_source(const std::string& path, std::optional<int> page) {
  if (!library_) return;
  // Whether the library holds the path is checked on a worker; an unknown path is only logged and
  // never launched.
  workers_.start(
      [window = QPointer<DocumentsApp>(this), lib = library_, path, page](std::stop_token) {
        try {
          if (!is_known_source(*lib, path, SourceKind::kDocument)) {
            shell::log("[UI] not opening a path the library does not hold: " + path);
            return;
          }
          // `open_plan` may return no launch, and then nothing happens; a launch it does return
          // runs on the interface thread through `launch_`.
          if (auto launch = open_plan(path, page)) {
            deliver_open(window, [launch = *launch](DocumentsApp& app) { app.launch_(launch); });
          }
        } catch (const std::exception& e) {
          shell::log("[UI] " + failure_text(e));
        }
      });
}

void DocumentsApp::show_source(const std::string& path, SourceKind kind) {
  if (!library_) return;
  // Same check as `open_source`, but `kind` decides whether a folder or a document must be known;
  // `reveal_` runs on the interface thread.
  workers_.start(
      [window = QPointer<DocumentsApp>(this), lib = library_, path, kind](std::stop_token) {
        try {
          if (!is_known_source(*lib, path, kind)) {
            shell::log("[UI] not showing a path the library does not hold: " + path);
            return;
          }
          deliver_open(window, [path](DocumentsApp& app) { app.reveal_(path); });
        } catch (const std::exception& e) {
          shell::log("[UI] " + failure_text(e));
        }
      });
}

// ---- keyboard -------------------------------------------------------------------------------

void DocumentsApp::install_shortcuts() {
  // Every shortcut runs its action through `guarded`.
  const auto on = [this](QKeySequence keys, std::function<void()> fn) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this, fn = std::move(fn)] { guarded(fn); });
  };
  const auto focus_query = [this] {
    entry_->setFocus(Qt::ShortcutFocusReason);
    entry_->selectAll();
  };
  // Ctrl+L and Ctrl+F both focus the entry and select its text, so typing replaces the last query.
  on(QKeySequence(Qt::CTRL | Qt::Key_L), focus_query);
  on(QKeySequence(Qt::CTRL | Qt::Key_F), focus_query);
  on(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { select_mode(QStringLiteral("Ask")); });
  on(QKeySequence(Qt::CTRL | Qt::Key_2), [this] { select_mode(QStringLiteral("Find")); });
  // Escape clears the query and returns focus to the entry.
  on(QKeySequence(Qt::Key_Escape), [this] {
    entry_->clear();
    entry_->setFocus(Qt::ShortcutFocusReason);
  });
  // A disabled button (busy) ignores its click, so the shortcut does too.
  on(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { add_btn_->click(); });
  on(QKeySequence(Qt::CTRL | Qt::Key_R), [this] { scan_btn_->click(); });
  on(QKeySequence(Qt::Key_F5), [this] { scan_btn_->click(); });
  on(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), [this] { library_btn_->click(); });
  on(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { settings_btn_->click(); });
}

// Calls `on_mode` itself, so the button text and placeholder follow the new mode.
void DocumentsApp::select_mode(const QString& value) {
  mode_seg_->set(value);
  on_mode(value);
}

void DocumentsApp::select_card(int index) {
  const auto cards = source_cards();
  // An index out of range is ignored, so Down on the last card leaves focus where it is.
  if (index < 0 || index >= static_cast<int>(cards.size())) return;
  cards[index]->setFocus(Qt::OtherFocusReason);
  // Scrolls the list so the card is in view, with 8 px of vertical margin.
  sources_->ensureWidgetVisible(cards[index], 0, 8);
}

int DocumentsApp::selected_card() const {
  const auto cards = source_cards();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i]->hasFocus()) return static_cast<int>(i);
  }
  // Returns -1 when no card has focus.
  return -1;
}

bool DocumentsApp::eventFilter(QObject* watched, QEvent* event) {
  // A resize is handled and then still passed on below.
  if (watched == answer_box_ && event->type() == QEvent::Resize && answer_compact_) {
    fit_compact_answer();
  }
  if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (watched == entry_) {
    // Only Down, and only when there are cards, is taken from the entry; every other key goes on
    // to the entry.
    if (key != Qt::Key_Down || source_cards().empty()) return false;
    select_card(0);
    return true;
  }
  const int at = selected_card();
  // Key presses are handled here only when they come from the focused card itself.
  if (at < 0 || watched != source_cards()[at]) return QMainWindow::eventFilter(watched, event);
  if (key == Qt::Key_Down) {
    select_card(at + 1);
    return true;
  }
  if (key == Qt::Key_Up) {
    // Up on the first card returns focus to the entry.
    if (at == 0) {
      entry_->setFocus(Qt::OtherFocusReason);
    } else {
      select_card(at - 1);
    }
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    auto* card = static_cast<QWidget*>(watched);
    const QVariant page = card->property(kCardPage);
    // An invalid page property becomes `std::nullopt`, matching how the card stored it.
    open_source(card->property(kCardPath).toString().toStdString(),
                page.isValid() ? std::optional<int>(page.toInt()) : std::nullopt);
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---- the answer panel --------------------------------------------------------------------

void DocumentsApp::set_answer_compact(bool on) {
  answer_compact_ = on;
  auto* grid = static_cast<QGridLayout*>(centralWidget()->layout());
  // Compact mode drops row 3's stretch and fixes the height; leaving it restores stretch 3 and
  // lifts both height limits.
  grid->setRowStretch(3, on ? 0 : 3);
  if (on) {
    fit_compact_answer();
  } else {
    answer_box_->setMinimumHeight(0);
    answer_box_->setMaximumHeight(QWIDGETSIZE_MAX);
  }
}

void DocumentsApp::fit_compact_answer() {
  // Tall enough for the summary at the panel's width, and no taller.
  answer_box_->ensurePolished();
  const QFontMetrics fm(answer_box_->font());
  const int margin = static_cast<int>(answer_box_->document()->documentMargin());
  // Takes off the style sheet's 12 px side padding on each side, the document margin on each side,
  // and 4 px, with a floor of 100. A 600 px panel with a margin of 4 gives 600 - 24 - 8 - 4 = 564.
  const int width = std::max(100, answer_box_->width() - 2 * 12 - 2 * margin - 4);
  // A 10000 px tall box leaves the height free for the wrapped text to decide.
  const QRect text =
      fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, answer_box_->toPlainText());
  // Adds the 10 px top and bottom padding, both margins and 4 px: 40 px of text with a margin of 4
  // gives 40 + 20 + 8 + 4 = 72.
  const int height = text.height() + 2 * 10 + 2 * margin + 4;
  answer_box_->setMinimumHeight(height);
  answer_box_->setMaximumHeight(height);
}

void DocumentsApp::mark_answer_terms() {
  // Quoted sentences show the question's words in bold, as the cards do.
  const std::string text = answer_box_->toPlainText().toStdString();
  QTextCharFormat bold;
  bold.setFontWeight(QFont::DemiBold);
  QTextCursor cursor(answer_box_->document());
  for (const auto& span : core::highlight_spans(text, highlight_terms_)) {
    // Span offsets count UTF-8 bytes, but cursor positions count UTF-16 units, so the prefix is
    // converted to find them. In "café tea", "tea" begins at byte 6, while "café " is 5 units
    // long, so `from` is 5.
    const int from = static_cast<int>(q(text.substr(0, span.begin)).size());
    const int to = from + static_cast<int>(q(text.substr(span.begin, span.length)).size());
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(bold);
  }
}

// ---- scanning and folders ------------------------------------------------------------------

void DocumentsApp::check_folders(std::function<void(bool has_folders)> then) {
  // Stays set until the result is delivered, which blocks `run`, `start_scan` and `add_folder`
  // meanwhile.
  folder_step_pending_ = true;
  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_,
                  then = std::move(then)](std::stop_token) {
    std::optional<bool> has_folders;
    std::string failure;
    try {
      has_folders = !lib->folders().empty();
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    deliver_open(window, [has_folders, failure, then](DocumentsApp& app) {
      app.folder_step_pending_ = false;
      if (has_folders.has_value()) {
        // `then` runs under `guarded`; a failed read goes to `step_failed` instead.
        app.guarded([&] { then(*has_folders); });
      } else {
        app.step_failed(failure);
      }
    });
  });
}

void DocumentsApp::add_folder(bool restore_status) {
  // The chooser runs on the interface thread; an empty path means it was cancelled.
  if (folder_step_pending_ || !library_) return;
  const std::string path = choose_folder_(QStringLiteral("Choose a folder to index"));
  if (path.empty()) {
    if (restore_status) refresh_status();
    return;
  }
  // Set only after a folder was chosen, so a cancel leaves it clear.
  folder_step_pending_ = true;
  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_, path,
                  restore_status](std::stop_token) {
    std::optional<bool> added;
    std::string failure;
    try {
      added = lib->add_folder(path);
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    deliver_open(window, [added, failure, restore_status](DocumentsApp& app) {
      app.folder_step_pending_ = false;
      if (!added.has_value()) {
        app.step_failed(failure);
        return;
      }
      if (!*added) {
        // A folder that could not be added gets an error box, and the status is reread only when
        // nothing else is busy.
        app.error_box_(q(shell::app_name()), QStringLiteral("That folder could not be opened."));
        if (restore_status && !app.busy_) app.refresh_status();
        return;
      }
      // The watcher and the library window learn of the new folder before the scan starts.
      if (app.live_) app.live_->folders_changed();
      if (app.library_win_) app.library_win_->refresh();
      app.guarded([&app] { app.begin_scan(); });
    });
  });
}

void DocumentsApp::remove_folder(const std::string& path) {
  if (!library_) return;
  // No folder step is marked here; only `changes_pending_` counts the job.
  ++changes_pending_;
  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_, path](std::stop_token) {
    std::string failure;
    try {
      const int count = lib->remove_folder(path);
      shell::log("[Library] removed " + path + " (" + std::to_string(count) + " documents)");
    } catch (const std::exception& e) {
      failure = failure_text(e);
    }
    deliver_open(window, [failure](DocumentsApp& app) {
      --app.changes_pending_;
      if (!failure.empty()) {
        app.step_failed(failure);
      } else {
        if (app.live_) app.live_->folders_changed();
        app.refresh_status();
      }
      // The library window is refreshed whether or not the removal succeeded.
      if (app.library_win_) app.library_win_->refresh();
    });
  });
}

// Quiet scans do nothing when there are no folders; other scans open the folder chooser, unless a
// step started busy meanwhile.
void DocumentsApp::start_scan(bool quiet) {
  if (busy_ || closed_ || folder_step_pending_ || !library_) return;
  check_folders([this, quiet](bool has_folders) {
    if (has_folders) {
      begin_scan();
    } else if (!quiet && !busy_) {
      add_folder();
    }
  });
}

void DocumentsApp::begin_scan() {
  // Checked again, since the folder check or the add ran on a worker first.
  if (busy_ || closed_) return;
  set_busy(true, "Checking your folders\u2026");
  // Scans report a fraction, so the bar starts determinate at zero.
  progress_->set_indeterminate(false);
  progress_->set_value(0);

  workers_.start([window = QPointer<DocumentsApp>(this), lib = library_](std::stop_token stop) {
    // Closing the window cancels the scan and the embedding pass at their
    // next file or batch. A scan clears the cancel flag as it starts, so each
    // report sets it again should the close have come just before.
    const std::stop_callback cancel_on_close(stop, [lib] { lib->cancel(); });
    // Each report is applied on the interface thread, in the order made.
    const core::ProgressFn report = [window, lib, stop](const core::Progress& p) {
      if (stop.stop_requested()) lib->cancel();
      deliver_open(window, [p](DocumentsApp& app) { app.on_progress(p); });
    };
    try {
      if (stop.stop_requested()) return;
      // The embedding pass runs only when no stop came during the scan, and reports through the
      // same function.
      core::ScanResult result = lib->scan(report);
      if (!stop.stop_requested()) lib->backfill_embeddings(report);
      if (stop.stop_requested()) return;
      // Folders are read again so the resting text after the scan matches them.
      const bool has_folders = !lib->folders().empty();
      deliver_open(window, [result = std::move(result), has_folders](DocumentsApp& app) {
        app.scan_done(result, has_folders);
      });
    } catch (const std::exception& e) {
      const std::string message = failure_text(e);
      shell::log("[Scan] " + message);
      deliver_open(window, [message](DocumentsApp& app) { app.scan_failed(message); });
    }
  });
}

void DocumentsApp::on_progress(const core::Progress& p) {
  // Finishing the index reports nothing until it is done: the bar moves on
  // its own and the status line counts the time.
  if (p.message == kFinishingIndex) {
    start_finishing();
    return;
  }
  stop_finishing();
  // Skipped when `total` is 0; otherwise the fraction is capped at 1, so 30 of 120 sets 0.25.
  if (p.total > 0) {
    progress_->set_value(
        std::min(1.0, static_cast<double>(p.current) / static_cast<double>(p.total)));
  }
  // Reading with no message shows, for example, "Reading report.pdf (30 of 120)".
  if (p.phase == core::ScanPhase::kReading && p.message.empty()) {
    set_status_text(q("Reading " + p.filename + " (" + std::to_string(p.current) + " of " +
                      std::to_string(p.total) + ")"));
  } else if (!p.message.empty()) {
    set_status_text(q(p.message));
  }
}

void DocumentsApp::start_finishing() {
  progress_->set_indeterminate(true);
  // The clock restarts each time the finishing message arrives.
  finishing_clock_.start();
  finishing_timer_.start();
  set_status_text(q(std::string(kFinishingIndex) + " (0:00)"));
}

void DocumentsApp::stop_finishing() {
  // Does nothing when the timer is not running, so it leaves the bar's indeterminate mode alone
  // then.
  if (!finishing_timer_.isActive()) return;
  finishing_timer_.stop();
  progress_->set_indeterminate(false);
}

void DocumentsApp::scan_done(const core::ScanResult& result, bool has_folders) {
  stop_finishing();
  set_busy(false);
  if (!result.errors.empty()) {
    std::string line = "[Scan] ";
    // At most the first 10 errors are logged, on one line joined by "; ".
    for (std::size_t i = 0; i < result.errors.size() && i < 10; ++i) {
      if (i > 0) line += "; ";
      line += result.errors[i];
    }
    shell::log(line);
  }
  // The summary stays until the next action replaces it.
  set_status_text(q(result.summary_line()));
  // The resting text replaces the panel only when nothing has been answered yet.
  if (!answered_) show_answer(resting_text(has_folders));
  if (library_win_) library_win_->refresh();
}

void DocumentsApp::scan_failed(const std::string& message) {
  stop_finishing();
  set_busy(false);
  // The error also outlives the status read started by `set_busy(false)`.
  set_status_text(q("Something went wrong: " + message));
  if (library_win_) library_win_->refresh();
}

// ---- the window's process -----------------------------------------------------------------

void main() {
  // A second process logs and returns without opening a window.
  if (!shell::single_instance::acquire()) {
    shell::log("[App] another instance holds the lock; exiting");
    return;
  }
  shell::log("[App] " + shell::app_name() + " " + shell::kVersion + " starting");
  // Static storage keeps `argc` and `argv` valid for the whole life of the `QApplication`, which
  // holds on to them.
  static int argc = 1;
  static char name[] = "tarnwick-documents";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(q(shell::app_name()));
  set_application_identity();
  {
    // The window lives in this inner scope, so it is destroyed, closing it through the destructor
    // if needed, before the job count is read.
    std::unique_ptr<DocumentsApp> window;
    try {
      // Any `std::exception` thrown while building the window is logged and shown, and the process
      // returns.
      window = std::make_unique<DocumentsApp>();
    } catch (const std::exception& e) {
      shell::log("[App] could not open the library: " + failure_text(e));
      QMessageBox::critical(nullptr, q(shell::app_name()),
                            q("The library could not be opened: " + failure_text(e)));
      return;
    }
    window->show();
    app.exec();
  }
  // A job that closing the window let go (a model still answering) is not
  // waited for; end the process without tearing down what it may still be
  // using.
  if (live_workers() > 0) {
    // Output is flushed first because `quick_exit` skips static destructors.
    std::fflush(nullptr);
    std::quick_exit(0);
  }
}

}  // namespace tarnwick::ui
