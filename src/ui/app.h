#pragma once
// DocumentsApp: the main window and the owner of the whole desktop interface.
// It opens the Library on the library database with the user's settings,
// builds the one screen (status line, query row, progress bar, answer panel,
// source cards, toolbar), runs queries and scans on worker threads and opens
// the library and settings windows.
//
// Threads: every member runs on the interface thread except `_post`, which any
// thread may call. Workers hold their own references to the Library and to the
// hand-off queue, so a worker that outlives the window never touches freed
// memory; what it posts after the window is gone is never run.

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/library/library.h"
#include "core/library/live_index.h"
#include "core/search/match_count.h"
#include "shell/config.h"
#include "ui/library_window.h"
#include "ui/reveal.h"
#include "ui/settings_window.h"
#include "ui/source_guard.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tarnwick::ui {

// The two modes of the query row, in selector order.
inline constexpr std::array<const char*, 2> kModes = {"Ask", "Find"};

// The hand-off queue: any number of producers, one consumer, unbounded, first
// in first out. Thread-safe.
class UiQueue {
 public:
  void push(std::function<void()> fn);
  // The oldest callable, or an empty function when the queue is empty. Never waits.
  std::function<void()> try_pop();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
};

class DocumentsApp : public QMainWindow {
  Q_OBJECT

 public:
  // Start-up: support directory, settings, appearance, the Library on
  // library_db (or `db_path` when given), the layout, the pump, the status line
  // and, when asked for, the start-up scan. Throws when the library database
  // cannot be opened.
  explicit DocumentsApp(std::optional<std::filesystem::path> db_path = std::nullopt);
  ~DocumentsApp() override;

  // ---- the state; interface thread only -------------------------------------
  shell::Settings _config;
  std::shared_ptr<core::Library> library;
  bool _busy = false;
  bool _answered = false;
  std::shared_ptr<UiQueue> _ui_queue;
  QPointer<LibraryWindow> _library_win;
  QPointer<SettingsWindow> _settings_win;

  // ---- widgets ----------------------------------------------------------------
  QLabel* status_label = nullptr;
  PillSegment* mode_seg = nullptr;
  QLineEdit* entry = nullptr;
  QPushButton* go_btn = nullptr;
  ProgressBar* progress = nullptr;
  QPlainTextEdit* answer_box = nullptr;
  QLabel* sources_label = nullptr;
  // A quiet line under a quoted answer whose passages match little of the
  // question; hidden otherwise.
  QLabel* coverage_note = nullptr;
  ScrollList* sources = nullptr;
  QPushButton* add_btn = nullptr;
  QPushButton* scan_btn = nullptr;
  QPushButton* library_btn = nullptr;
  QPushButton* settings_btn = nullptr;
  QPushButton* theme_btn = nullptr;

  // The platform's folder chooser and error box; tests replace them. The
  // chooser answers the picked folder or an empty text when cancelled.
  std::function<std::string(const QString& title)> _choose_folder;
  std::function<void(const QString& title, const QString& text)> _error_box;
  // Starts an outside program (a viewer, the file manager's folder); tests
  // replace it to see what would be started.
  std::function<void(const Launch& launch)> _launch;
  // Shows a checked path in the file manager; tests replace it.
  std::function<void(const std::string& path)> _reveal;

  // What a worker read besides its result, for the result it hands over: the
  // registered folders (each card's location line) and, for Find, how many
  // passages match. Set just before the result is rendered, cleared after.
  struct ResultContext {
    std::vector<std::pair<std::string, bool>> folders;
    std::optional<core::MatchCount> matches;
  };
  ResultContext _result_context;
  // The words of the query last run, marked in cards and quoted answers.
  std::vector<std::string> _highlight_terms;

  // ---- hand-off queue -----------------------------------------------------------
  // Appends fn to the queue; safe from any thread, touches no widget.
  void _post(std::function<void()> fn);
  // Runs every waiting callable in order, logging a failing one as "[UI] ...",
  // then runs again 40 ms later.
  void _pump();

  // ---- main window ------------------------------------------------------------
  std::string _resting_text();
  void _refresh_status();
  void _set_busy(bool busy, const std::string& message = "");
  void _on_mode(const QString& value);
  void _open_library();
  void _open_settings();
  void _save_settings(const shell::Settings& config);
  void _cycle_appearance();
  void _on_close();
  // True once the library has been closed; nothing touches it afterwards.
  bool closed() const { return _closed; }

  // ---- Ask and Find -------------------------------------------------------------
  void _run();
  void _fail(const std::string& message);
  void _render_answer(const core::Answer& result);
  void _render_hits(const std::string& query, const std::vector<core::Hit>& hits);
  void _show_answer(const std::string& text, bool clear_sources = false);
  void _source_card(const std::string& title, const std::string& body, const std::string& path,
                    std::optional<int> page);

  // ---- scanning and folders ---------------------------------------------------------
  void _add_folder();
  void _remove_folder(const std::string& path);
  void _start_scan(bool quiet = false);
  void _on_progress(const core::Progress& progress);
  void _scan_done(const core::ScanResult& result);
  // A failure that escaped the scan or the embedding pass.
  void _scan_failed(const std::string& message);

  // ---- following the folders --------------------------------------------------------
  // Starts or stops the live index as the `watch_folders` setting says.
  void _apply_watch_setting();
  // Shows in the status line, quietly, what the live index applied in the
  // background; `status` (and, while the library window is open, `snapshot`)
  // were read on the watching thread.
  void _on_changes_applied(const std::vector<core::AppliedChange>& changes,
                           const nlohmann::ordered_json& status,
                           const std::optional<LibrarySnapshot>& snapshot);
  // Before a large batch of changes is applied.
  void _on_applying(std::size_t paths);
  void _on_watch_state(const core::WatchState& state);
  // Rewrites the status line from a status map read earlier.
  void _show_status(const nlohmann::ordered_json& status);

  std::unique_ptr<core::LiveIndex> _live;
  core::WatchState _watch_state;

  // The source cards now shown, top to bottom.
  std::vector<QWidget*> source_cards() const { return sources->items(); }

  // ---- opening sources --------------------------------------------------------------
  // "Open" of a card: on a worker, checks that the library holds `path` and
  // picks the program (a PDF viewer at `page` where it takes one), then starts
  // it here. A path the library does not hold starts nothing (logged).
  void open_source(const std::string& path, std::optional<int> page);
  // "Show" of a card (kDocument) or of a library window's folder card
  // (kFolder), checked the same way, then shown in the file manager.
  void show_source(const std::string& path, SourceKind kind);

  // ---- keyboard -----------------------------------------------------------------------
  // Selects the mode as picking its segment does.
  void select_mode(const QString& value);
  // Gives the keyboard focus to card `index` (scrolled into view).
  void select_card(int index);
  // The card that has the focus, or -1.
  int selected_card() const;
  // True while the answer panel is cut down to its summary line (Find results).
  bool answer_compact() const { return answer_compact_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Up and Down from the query field into the cards and between them, Return
  // on a card opens it; the answer panel's height follows its width.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_layout();
  void install_shortcuts();
  void end_busy();
  void set_answer_compact(bool on);
  void fit_compact_answer();
  void mark_answer_terms();
  void start_finishing();
  void stop_finishing();
  // Runs `fn` and turns a failure into a log line and a status-line message,
  // so no exception ever reaches the event loop.
  void guarded(const std::function<void()>& fn);

  QWidget* progress_cell_ = nullptr;
  bool _closed = false;
  // Read by the watching thread: whether to read the library window's content
  // along with the status after applying changes.
  std::atomic<bool> library_win_open_{false};
  // The status map last shown, and which quiet message is the latest.
  nlohmann::ordered_json last_status_;
  int quiet_message_ = 0;
  bool answer_compact_ = false;
  // "Finishing the index": the time it has taken, shown every second.
  QTimer finishing_timer_;
  QElapsedTimer finishing_clock_;
};

// Takes the single-instance lock, logs the start, shows the main window and
// runs the event loop until it closes. Returns at once when another instance
// holds the lock.
void main();

}  // namespace tarnwick::ui
