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
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/answer/coverage.h"
#include "core/base/format.h"
#include "core/text/highlight.h"
#include "core/text/text.h"
#include "core/base/utf8.h"
#include "shell/brand.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/platform_words.h"
#include "shell/single_instance.h"
#include "ui/app_icon.h"
#include "ui/reveal.h"
#include "ui/source_card.h"

namespace tarnwick::ui {
namespace {

constexpr int kPumpMs = 40;
constexpr int kStartupScanMs = 400;
constexpr int kFindLimit = 25;
// Counting matches further than this would cost more than the search itself.
constexpr std::int64_t kCountLimit = 1000;
constexpr const char* kSep = " \u00B7 ";
constexpr const char* kFinishingIndex = "Finishing the index";
// Dynamic properties of a source card: what its "Open" opens.
constexpr const char* kCardPath = "twkd_path";
constexpr const char* kCardPage = "twkd_page";

// Workers still running; the process ends without waiting for them.
std::atomic<int> g_live_workers{0};

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string failure_text(const std::exception& e) { return e.what(); }

// Starts `fn` on a background thread that is never joined.
void start_worker(std::function<void()> fn) {
  ++g_live_workers;
  std::thread([fn = std::move(fn)] {
    fn();
    --g_live_workers;
  }).detach();
}

// Shown once above the resting text when the settings file could not be read.
std::string settings_reset_notice(const shell::LoadReport& report) {
  std::string text = "Your settings could not be read, so every setting is back at its default.";
  if (!report.kept_as.empty()) {
    text += " The unreadable file was kept as " + report.kept_as.filename().string() + ".";
  }
  return text + "\n\n";
}


// The Find summary when more passages match than are listed.
std::string match_summary(const core::MatchCount& matches, std::size_t shown) {
  const std::string count = matches.more ? "More than " + core::group_digits(matches.count)
                                         : core::group_digits(matches.count);
  return count + " passages match. The closest " + std::to_string(shown) + " are listed below.";
}

long long count_of(const nlohmann::ordered_json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

}  // namespace

// ---- UiQueue ----------------------------------------------------------------------

void UiQueue::push(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(fn));
}

std::function<void()> UiQueue::try_pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return {};
  auto fn = std::move(items_.front());
  items_.pop_front();
  return fn;
}

// ---- start-up -----------------------------------------------------------------------

DocumentsApp::DocumentsApp(std::optional<std::filesystem::path> db_path) : QMainWindow(nullptr) {
  setObjectName(QStringLiteral("twkd_main_window"));
  themed(this, QStringLiteral("#twkd_main_window { background: %1; }").arg(pair_css(BG)));
  setWindowTitle(q(shell::app_name()));
  setWindowIcon(app_icon());
  resize(880, 720);
  setMinimumSize(720, 560);

  shell::ensure_dirs();
  shell::LoadReport settings_report;
  _config = shell::load_config(true, &settings_report);
  set_appearance(core::setting_text(_config, "appearance", "system"));
  library = std::make_shared<core::Library>(db_path.value_or(shell::library_db()), _config);

  _busy = false;
  _answered = false;
  _ui_queue = std::make_shared<UiQueue>();
  _choose_folder = [this](const QString& title) {
    return QFileDialog::getExistingDirectory(this, title, QDir::homePath()).toStdString();
  };
  _launch = [](const Launch& launch) { start_launch(launch); };
  _reveal = [](const std::string& path) { reveal(path); };
  finishing_timer_.setInterval(1000);
  connect(&finishing_timer_, &QTimer::timeout, this, [this] {
    status_label->setText(q(std::string(kFinishingIndex) + " (" +
                            core::elapsed_clock(finishing_clock_.elapsed() / 1000) + ")"));
  });
  _error_box = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };

  build_layout();
  install_shortcuts();
  // Said once: the broken file is set aside, so the next start loads normally.
  _show_answer((settings_report.reset ? settings_reset_notice(settings_report) : std::string()) +
               _resting_text());
  _pump();
  _refresh_status();
  entry->setFocus();

  if (core::setting_bool(_config, "watch_on_launch", true) && !library->folders().empty()) {
    QTimer::singleShot(kStartupScanMs, this, [this] { guarded([this] { _start_scan(true); }); });
  }
  guarded([this] { _apply_watch_setting(); });
}

DocumentsApp::~DocumentsApp() {
  if (!_closed) _on_close();
}

void DocumentsApp::build_layout() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(3, 3);
  grid->setRowStretch(5, 4);

  // Row 0: status line.
  status_label = body(central, QString(), 12);
  status_label->setAlignment(Qt::AlignCenter);
  grid->addWidget(margined(status_label, margins(24, 24, 16, 8)), 0, 0);

  // Row 1: query row.
  QFrame* query = transparent_frame(central);
  auto* row = new QGridLayout(query);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->setColumnStretch(1, 1);
  std::vector<QString> modes;
  for (const char* m : kModes) modes.push_back(QString::fromLatin1(m));
  mode_seg = pill_segment(query, modes, [this](const QString& v) { _on_mode(v); });
  mode_seg->set(QStringLiteral("Ask"));
  mode_seg->setFixedWidth(150);
  row->addWidget(margined(mode_seg, margins(0, 10, 0, 0), Qt::AlignVCenter), 0, 0);
  entry = new QLineEdit(query);
  entry->setFixedHeight(46);
  entry->setPlaceholderText(QStringLiteral("Ask your library a question"));
  themed(entry, QStringLiteral("QLineEdit { background: %1; color: %2; border: none;"
                               " border-radius: 23px; padding: 0 18px; font-size: 15px; }"
                               "QLineEdit:focus { border: 2px solid %3; padding: 0 16px; }")
                    .arg(pair_css(kSurface), pair_css(kInk), pair_css(kFocusRing)));
  connect(entry, &QLineEdit::returnPressed, this, [this] { guarded([this] { _run(); }); });
  entry->installEventFilter(this);
  row->addWidget(entry, 0, 1);
  go_btn = primary_button(query, QStringLiteral("Ask"), [this] { guarded([this] { _run(); }); },
                          {.width = 92, .height = 46});
  row->addWidget(margined(go_btn, margins(10, 0, 0, 0)), 0, 2);
  grid->addWidget(margined(query, margins(24, 0)), 1, 0);

  // Row 2: progress bar, hidden until busy.
  progress = new ProgressBar(central);
  progress_cell_ = margined(progress, margins(24, 24, 10, 4));
  grid->addWidget(progress_cell_, 2, 0);
  progress_cell_->hide();

  // Row 3: answer panel.
  answer_box = new QPlainTextEdit(central);
  answer_box->setReadOnly(true);
  answer_box->setFrameShape(QFrame::NoFrame);
  answer_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  answer_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  answer_box->setObjectName(QStringLiteral("twkd_answer"));
  themed(answer_box,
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
  grid->addWidget(margined(answer_box, margins(24, 24, 8, 0)), 3, 0);
  answer_box->installEventFilter(this);

  // Row 4: the coverage note over the sources label.
  QFrame* labels = transparent_frame(central);
  auto* label_rows = new QVBoxLayout(labels);
  label_rows->setContentsMargins(0, 0, 0, 0);
  label_rows->setSpacing(6);
  coverage_note = body(labels, QString(), 12, kFaint);
  coverage_note->setWordWrap(true);
  coverage_note->hide();
  label_rows->addWidget(coverage_note);
  sources_label = body(labels, QString(), 12);
  label_rows->addWidget(sources_label);
  grid->addWidget(margined(labels, margins(28, 28, 12, 4)), 4, 0);

  // Row 5: source cards.
  sources = new ScrollList(central);
  grid->addWidget(margined(sources, margins(20, 20, 0, 0)), 5, 0);

  // Row 6: toolbar.
  QFrame* toolbar = transparent_frame(central);
  auto* tools = new QHBoxLayout(toolbar);
  tools->setContentsMargins(0, 0, 0, 0);
  tools->setSpacing(0);
  const std::string mode = normalize_appearance(core::setting_text(_config, "appearance", "system"));
  add_btn = icon_button(toolbar, QStringLiteral("\uFF0B"), [this] { guarded([this] { _add_folder(); }); });
  scan_btn = icon_button(toolbar, QStringLiteral("\u21BB"),
                         [this] { guarded([this] { _start_scan(false); }); });
  library_btn = icon_button(toolbar, QStringLiteral("\u2630"),
                            [this] { guarded([this] { _open_library(); }); });
  settings_btn = icon_button(toolbar, QStringLiteral("\u2699"),
                             [this] { guarded([this] { _open_settings(); }); });
  theme_btn = icon_button(toolbar, q(appearance_glyph().at(mode)),
                          [this] { guarded([this] { _cycle_appearance(); }); });
  add_btn->setToolTip(QStringLiteral("Add a folder (Ctrl+O)"));
  scan_btn->setToolTip(QStringLiteral("Check your folders for changes (Ctrl+R)"));
  library_btn->setToolTip(QStringLiteral("Library (Ctrl+Shift+L)"));
  settings_btn->setToolTip(QStringLiteral("Settings (Ctrl+,)"));
  mode_seg->segment(0)->setToolTip(QStringLiteral("Ask a question (Ctrl+1)"));
  mode_seg->segment(1)->setToolTip(QStringLiteral("Find a word or phrase (Ctrl+2)"));
  theme_btn->setToolTip(QStringLiteral("Appearance"));
  for (QPushButton* b : {add_btn, scan_btn, library_btn, settings_btn, theme_btn}) {
    tools->addWidget(margined(b, margins(5, 0)));
  }
  grid->addWidget(margined(toolbar, margins(0, 0, 10, 16)), 6, 0, Qt::AlignHCenter);
}

// ---- hand-off queue ------------------------------------------------------------------

void DocumentsApp::_post(std::function<void()> fn) { _ui_queue->push(std::move(fn)); }

void DocumentsApp::_pump() {
  if (_closed) return;
  while (auto fn = _ui_queue->try_pop()) {
    try {
      fn();
    } catch (const std::exception& e) {
      shell::log("[UI] " + failure_text(e));
    } catch (...) {
      shell::log("[UI] unknown failure");
    }
    if (_closed) return;
  }
  QTimer::singleShot(kPumpMs, this, [this] { _pump(); });
}

void DocumentsApp::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    shell::log("[UI] " + failure_text(e));
    if (status_label) status_label->setText(q("Something went wrong: " + failure_text(e)));
  }
}

// ---- main window ------------------------------------------------------------------------

std::string DocumentsApp::_resting_text() {
  return library->folders().empty() ? shell::empty_state() : shell::ready_state();
}

void DocumentsApp::_refresh_status() {
  if (_closed) return;
  guarded([this] { _show_status(library->status()); });
}

void DocumentsApp::_show_status(const nlohmann::ordered_json& status) {
  last_status_ = status;
  if (count_of(status, "folders") == 0) {
    status_label->setText(q(shell::tagline()));
    return;
  }
  std::string line = core::group_digits(count_of(status, "documents")) + " documents";
  line += kSep + core::group_digits(count_of(status, "passages")) + " passages";
  const std::string backend = status.value("answer_backend", std::string());
  if (backend == "ollama") {
    line += kSep + ("answering locally with " + core::setting_text(_config, "ollama_model", ""));
  } else if (backend == "openrouter") {
    line += kSep + shell::platform_words("answering through OpenRouter (leaves this Mac)");
  } else {
    line += kSep + std::string("quoting your documents");
  }
  if (const long long skipped = count_of(status, "skipped"); skipped > 0) {
    line += kSep + core::group_digits(skipped) + " skipped";
  }
  if (_watch_state.limit_reached()) line += kSep + std::string("watch limit reached");
  status_label->setText(q(line));
}

void DocumentsApp::_set_busy(bool busy, const std::string& message) {
  _busy = busy;
  for (QPushButton* b : {go_btn, scan_btn, add_btn}) b->setEnabled(!busy);
  if (busy) {
    progress_cell_->show();
    if (!message.empty()) status_label->setText(q(message));
  } else {
    progress_cell_->hide();
    progress->set_value(0);
    _refresh_status();
  }
}

void DocumentsApp::_on_mode(const QString& value) {
  go_btn->setText(value);
  entry->setPlaceholderText(value == QLatin1String("Ask")
                                ? QStringLiteral("Ask your library a question")
                                : QStringLiteral("Find a word or phrase"));
}

void DocumentsApp::_open_library() {
  if (_library_win) {
    _library_win->show();
    _library_win->raise();
    _library_win->activateWindow();
    return;
  }
  _library_win = new LibraryWindow(
      this, library, [this] { guarded([this] { _add_folder(); }); },
      [this](const std::string& path) { guarded([this, path] { _remove_folder(path); }); });
  library_win_open_.store(true);
  connect(_library_win, &QObject::destroyed, this, [this] { library_win_open_.store(false); });
  _library_win->_show_folder = [this](const std::string& path) {
    show_source(path, SourceKind::kFolder);
  };
  _library_win->show();
}

void DocumentsApp::_open_settings() {
  if (_settings_win) {
    _settings_win->show();
    _settings_win->raise();
    _settings_win->activateWindow();
    return;
  }
  _settings_win = new SettingsWindow(this, _config, [this](const shell::Settings& config) {
    guarded([this, &config] { _save_settings(config); });
  });
  _settings_win->show();
}

void DocumentsApp::_save_settings(const shell::Settings& config) {
  const auto old_it = _config.find("embed_model");
  const nlohmann::ordered_json old_model = old_it == _config.end() ? nullptr : *old_it;
  // The appearance belongs to the appearance button: a settings window opened
  // before the last click still holds the older mode, which must not come back.
  const auto appearance_it = _config.find("appearance");
  std::optional<nlohmann::ordered_json> appearance_now;
  if (appearance_it != _config.end()) appearance_now = *appearance_it;
  _config = config;
  if (appearance_now) _config["appearance"] = *appearance_now;
  shell::save_config(_config);
  library->update_config(_config);
  const auto new_it = _config.find("embed_model");
  const nlohmann::ordered_json new_model = new_it == _config.end() ? nullptr : *new_it;
  if (new_model != old_model) library->store().clear_embeddings();
  _apply_watch_setting();
  _refresh_status();
}

void DocumentsApp::_cycle_appearance() {
  const std::string current =
      normalize_appearance(core::setting_text(_config, "appearance", "system"));
  std::size_t i = 0;
  while (i < kAppearances.size() && current != kAppearances[i]) ++i;
  const std::string next = kAppearances[(i + 1) % kAppearances.size()];
  _config["appearance"] = next;
  shell::save_config(_config);
  set_appearance(next);
  theme_btn->setText(q(appearance_glyph().at(next)));
}

void DocumentsApp::_on_close() {
  if (_closed) return;
  // The watching thread goes first: it uses the library and reports here.
  _live.reset();
  library->cancel();
  // The child windows read the library; they go before it is closed.
  if (_library_win) _library_win->close();
  if (_settings_win) _settings_win->close();
  try {
    library->close();
  } catch (const std::exception& e) {
    shell::log("[UI] " + failure_text(e));
  }
  _closed = true;
}

void DocumentsApp::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

// ---- Ask and Find ----------------------------------------------------------------------------

void DocumentsApp::_run() {
  if (_busy) return;
  const std::string query = core::utf8::strip(entry->text().toStdString());
  if (query.empty()) return;
  if (library->folders().empty()) {
    // Say why a folder chooser opens instead of an answer.
    status_label->setText(
        QStringLiteral("There is nothing to search yet. Choose a folder of documents, and your "
                       "questions are answered from it."));
    _add_folder();
    if (!_busy) _refresh_status();
    return;
  }
  const std::string mode = mode_seg->get() == QLatin1String("Find") ? "Find" : "Ask";
  _highlight_terms = core::highlight_terms(query);
  _set_busy(true, "Reading your library\u2026");
  progress->set_indeterminate(true);
  _show_answer("", true);

  auto lib = library;
  auto queue = _ui_queue;
  start_worker([this, lib, queue, query, mode] {
    try {
      ResultContext context;
      if (mode == "Ask") {
        core::Answer result = lib->ask(query);
        context.folders = lib->folders();
        queue->push([this, result = std::move(result), context = std::move(context)] {
          _result_context = context;
          _render_answer(result);
        });
      } else {
        std::vector<core::Hit> hits = lib->search(query, kFindLimit);
        context.folders = lib->folders();
        if (hits.size() == static_cast<std::size_t>(kFindLimit)) {
          try {
            context.matches = core::count_matches(lib->store(), query, kCountLimit);
          } catch (const std::exception& e) {
            // The listed passages are still right; only the count is missing.
            shell::log("[Query] counting matches: " + failure_text(e));
          }
        }
        queue->push([this, query, hits = std::move(hits), context = std::move(context)] {
          _result_context = context;
          _render_hits(query, hits);
        });
      }
    } catch (const std::exception& e) {
      const std::string message = failure_text(e);
      shell::log("[Query] " + message);
      queue->push([this, message] { _fail(message); });
    }
  });
}

void DocumentsApp::end_busy() {
  progress->set_indeterminate(false);
  _set_busy(false);
}

void DocumentsApp::_fail(const std::string& message) {
  end_busy();
  set_answer_compact(false);
  _show_answer("Something went wrong: " + message);
  sources_label->setText(QString());
}

void DocumentsApp::_render_answer(const core::Answer& result) {
  _answered = true;
  end_busy();
  set_answer_compact(false);
  _show_answer(result.text, true);
  if (result.backend == "extractive") {
    mark_answer_terms();
    const std::string note = core::answer_coverage(result).note();
    coverage_note->setText(q(note));
    coverage_note->setVisible(!note.empty());
  }
  if (result.citations.empty()) {
    sources_label->setText(QString());
    _result_context = {};
    return;
  }
  std::string label;
  if (result.is_generated()) {
    label = "Sources, in the order the answer used them";
  } else {
    label = "Where these came from";
    if (result.backend == "extractive") {
      label += " \u00B7 no model is running, so this is quoted, not written";
    }
  }
  sources_label->setText(q(label));
  for (const auto& c : result.citations) {
    _source_card("[" + std::to_string(c.number) + "] " + c.locator(),
                 core::clip(core::plain_text(c.text), 400), c.path, c.page);
  }
  _result_context = {};
}

void DocumentsApp::_render_hits(const std::string& query, const std::vector<core::Hit>& hits) {
  _answered = true;
  end_busy();
  if (hits.empty()) {
    _show_answer(
        "Nothing in the library matched that. Try different words, or add the folder that would "
        "hold it.",
        true);
    set_answer_compact(true);
    sources_label->setText(QString());
    _result_context = {};
    return;
  }
  const auto& matches = _result_context.matches;
  if (matches && (matches->more || matches->count > static_cast<std::int64_t>(hits.size()))) {
    _show_answer(match_summary(*matches, hits.size()), true);
  } else {
    _show_answer(std::to_string(hits.size()) + " passages match. The closest are listed below.",
                 true);
  }
  set_answer_compact(true);
  _highlight_terms = core::highlight_terms(query);
  sources_label->setText(q("Passages for \u201C" + query + "\u201D"));
  for (const auto& h : hits) {
    _source_card(h.locator(), core::snippet(h.text, query, 320), h.path, h.page);
  }
  _result_context = {};
}

void DocumentsApp::_show_answer(const std::string& text, bool clear_sources) {
  coverage_note->hide();
  answer_box->setReadOnly(false);
  answer_box->setPlainText(q(text));
  answer_box->setReadOnly(true);
  if (clear_sources) sources->clear();
}

void DocumentsApp::_source_card(const std::string& title, const std::string& body_text,
                                const std::string& path, std::optional<int> page) {
  QFrame* box = card(sources->content());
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
  text->setProperty("plain_text", q(stripped));
  themed_text(text, highlighted_html(stripped, _highlight_terms));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Where the file lies, under the title; the whole path in the tool tip.
  QLabel* where = body(box, QString(), 11, kMuted);
  where->setObjectName(QStringLiteral("twkd_card_location"));
  elide_text(where, q(location_line(path, _result_context.folders)), Qt::ElideMiddle);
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
  grid->addWidget(margined(buttons, margins(4, 12, 0, 0)), 0, 1, 3, 1, Qt::AlignCenter);

  sources->add(box, margins(4, 4, 0, 8));
}

// ---- opening sources ----------------------------------------------------------------------

void DocumentsApp::open_source(const std::string& path, std::optional<int> page) {
  auto lib = library;
  auto queue = _ui_queue;
  start_worker([this, lib, queue, path, page] {
    try {
      if (!is_known_source(*lib, path, SourceKind::kDocument)) {
        shell::log("[UI] not opening a path the library does not hold: " + path);
        return;
      }
      if (auto launch = open_plan(path, page)) {
        queue->push([this, launch = *launch] { _launch(launch); });
      }
    } catch (const std::exception& e) {
      shell::log("[UI] " + failure_text(e));
    }
  });
}

void DocumentsApp::show_source(const std::string& path, SourceKind kind) {
  auto lib = library;
  auto queue = _ui_queue;
  start_worker([this, lib, queue, path, kind] {
    try {
      if (!is_known_source(*lib, path, kind)) {
        shell::log("[UI] not showing a path the library does not hold: " + path);
        return;
      }
      queue->push([this, path] { _reveal(path); });
    } catch (const std::exception& e) {
      shell::log("[UI] " + failure_text(e));
    }
  });
}

// ---- keyboard -------------------------------------------------------------------------------

void DocumentsApp::install_shortcuts() {
  const auto on = [this](QKeySequence keys, std::function<void()> fn) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this, fn = std::move(fn)] { guarded(fn); });
  };
  const auto focus_query = [this] {
    entry->setFocus(Qt::ShortcutFocusReason);
    entry->selectAll();
  };
  on(QKeySequence(Qt::CTRL | Qt::Key_L), focus_query);
  on(QKeySequence(Qt::CTRL | Qt::Key_F), focus_query);
  on(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { select_mode(QStringLiteral("Ask")); });
  on(QKeySequence(Qt::CTRL | Qt::Key_2), [this] { select_mode(QStringLiteral("Find")); });
  on(QKeySequence(Qt::Key_Escape), [this] {
    entry->clear();
    entry->setFocus(Qt::ShortcutFocusReason);
  });
  // A disabled button (busy) ignores its click, so the shortcut does too.
  on(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { add_btn->click(); });
  on(QKeySequence(Qt::CTRL | Qt::Key_R), [this] { scan_btn->click(); });
  on(QKeySequence(Qt::Key_F5), [this] { scan_btn->click(); });
  on(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), [this] { library_btn->click(); });
  on(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { settings_btn->click(); });
}

void DocumentsApp::select_mode(const QString& value) {
  mode_seg->set(value);
  _on_mode(value);
}

void DocumentsApp::select_card(int index) {
  const auto cards = source_cards();
  if (index < 0 || index >= static_cast<int>(cards.size())) return;
  cards[index]->setFocus(Qt::OtherFocusReason);
  sources->ensureWidgetVisible(cards[index], 0, 8);
}

int DocumentsApp::selected_card() const {
  const auto cards = source_cards();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i]->hasFocus()) return static_cast<int>(i);
  }
  return -1;
}

bool DocumentsApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == answer_box && event->type() == QEvent::Resize && answer_compact_) {
    fit_compact_answer();
  }
  if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (watched == entry) {
    if (key != Qt::Key_Down || source_cards().empty()) return false;
    select_card(0);
    return true;
  }
  const int at = selected_card();
  if (at < 0 || watched != source_cards()[at]) return QMainWindow::eventFilter(watched, event);
  if (key == Qt::Key_Down) {
    select_card(at + 1);
    return true;
  }
  if (key == Qt::Key_Up) {
    if (at == 0) {
      entry->setFocus(Qt::OtherFocusReason);
    } else {
      select_card(at - 1);
    }
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    auto* card = static_cast<QWidget*>(watched);
    const QVariant page = card->property(kCardPage);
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
  grid->setRowStretch(3, on ? 0 : 3);
  if (on) {
    fit_compact_answer();
  } else {
    answer_box->setMinimumHeight(0);
    answer_box->setMaximumHeight(QWIDGETSIZE_MAX);
  }
}

void DocumentsApp::fit_compact_answer() {
  // Tall enough for the summary at the panel's width, and no taller.
  answer_box->ensurePolished();
  const QFontMetrics fm(answer_box->font());
  const int margin = static_cast<int>(answer_box->document()->documentMargin());
  const int width = std::max(100, answer_box->width() - 2 * 12 - 2 * margin - 4);
  const QRect text =
      fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, answer_box->toPlainText());
  const int height = text.height() + 2 * 10 + 2 * margin + 4;
  answer_box->setMinimumHeight(height);
  answer_box->setMaximumHeight(height);
}

void DocumentsApp::mark_answer_terms() {
  // Quoted sentences show the question's words in bold, as the cards do.
  const std::string text = answer_box->toPlainText().toStdString();
  QTextCharFormat bold;
  bold.setFontWeight(QFont::DemiBold);
  QTextCursor cursor(answer_box->document());
  for (const auto& span : core::highlight_spans(text, _highlight_terms)) {
    const int from = static_cast<int>(q(text.substr(0, span.begin)).size());
    const int to = from + static_cast<int>(q(text.substr(span.begin, span.length)).size());
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(bold);
  }
}

// ---- scanning and folders ------------------------------------------------------------------

void DocumentsApp::_add_folder() {
  const std::string path = _choose_folder(QStringLiteral("Choose a folder to index"));
  if (path.empty()) return;
  if (!library->add_folder(path)) {
    _error_box(q(shell::app_name()), QStringLiteral("That folder could not be opened."));
    return;
  }
  if (_live) _live->folders_changed();
  _start_scan(false);
}

void DocumentsApp::_remove_folder(const std::string& path) {
  const int count = library->remove_folder(path);
  shell::log("[Library] removed " + path + " (" + std::to_string(count) + " documents)");
  if (_live) _live->folders_changed();
  _refresh_status();
}

void DocumentsApp::_start_scan(bool quiet) {
  if (_busy || _closed) return;
  if (library->folders().empty()) {
    if (!quiet) _add_folder();
    return;
  }
  _set_busy(true, "Checking your folders\u2026");
  progress->set_indeterminate(false);
  progress->set_value(0);

  auto lib = library;
  auto queue = _ui_queue;
  start_worker([this, lib, queue] {
    // Each report is applied on the interface thread, in the order made.
    const core::ProgressFn report = [this, queue](const core::Progress& p) {
      queue->push([this, p] { _on_progress(p); });
    };
    try {
      core::ScanResult result = lib->scan(report);
      lib->backfill_embeddings(report);
      queue->push([this, result = std::move(result)] { _scan_done(result); });
    } catch (const std::exception& e) {
      const std::string message = failure_text(e);
      shell::log("[Scan] " + message);
      queue->push([this, message] { _scan_failed(message); });
    }
  });
}

void DocumentsApp::_on_progress(const core::Progress& p) {
  // Finishing the index reports nothing until it is done: the bar moves on
  // its own and the status line counts the time.
  if (p.message == kFinishingIndex) {
    start_finishing();
    return;
  }
  stop_finishing();
  if (p.total > 0) {
    progress->set_value(std::min(1.0, static_cast<double>(p.current) / static_cast<double>(p.total)));
  }
  if (p.phase == core::ScanPhase::kReading && p.message.empty()) {
    status_label->setText(q("Reading " + p.filename + " (" + std::to_string(p.current) + " of " +
                            std::to_string(p.total) + ")"));
  } else if (!p.message.empty()) {
    status_label->setText(q(p.message));
  }
}

void DocumentsApp::start_finishing() {
  progress->set_indeterminate(true);
  finishing_clock_.start();
  finishing_timer_.start();
  status_label->setText(q(std::string(kFinishingIndex) + " (0:00)"));
}

void DocumentsApp::stop_finishing() {
  if (!finishing_timer_.isActive()) return;
  finishing_timer_.stop();
  progress->set_indeterminate(false);
}

void DocumentsApp::_scan_done(const core::ScanResult& result) {
  stop_finishing();
  _set_busy(false);
  if (!result.errors.empty()) {
    std::string line = "[Scan] ";
    for (std::size_t i = 0; i < result.errors.size() && i < 10; ++i) {
      if (i > 0) line += "; ";
      line += result.errors[i];
    }
    shell::log(line);
  }
  // The summary stays until the next action replaces it.
  status_label->setText(q(result.summary_line()));
  if (!_answered) _show_answer(_resting_text());
  if (_library_win) _library_win->refresh();
}

void DocumentsApp::_scan_failed(const std::string& message) {
  stop_finishing();
  _set_busy(false);
  status_label->setText(q("Something went wrong: " + message));
  if (_library_win) _library_win->refresh();
}

// ---- the window's process -----------------------------------------------------------------

void main() {
  if (!shell::single_instance::acquire()) {
    shell::log("[App] another instance holds the lock; exiting");
    return;
  }
  shell::log("[App] " + shell::app_name() + " " + shell::kVersion + " starting");
  static int argc = 1;
  static char name[] = "tarnwick-documents";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(q(shell::app_name()));
  set_application_identity();
  {
    std::unique_ptr<DocumentsApp> window;
    try {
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
  // A worker still running (a scan finishing its file, a model still
  // answering) is not waited for; end the process without tearing down what
  // it may still be using.
  if (g_live_workers.load() > 0) {
    std::fflush(nullptr);
    std::quick_exit(0);
  }
}

}  // namespace tarnwick::ui
