#pragma once
// DocumentsApp: the main window and the owner of the whole desktop interface.
// It opens the Library on the library database with the user's settings,
// builds the one screen (status line, query row, progress bar, answer panel,
// source cards, toolbar), runs queries and scans on worker threads and opens
// the library and settings windows.
//
// Threads: every member runs on the interface thread, which never reads or
// writes the library database: opening the library, every read and every
// change run as jobs of the window's Workers (ui/worker.h), each holding its
// own reference to the Library and a guarded pointer to the window; what they
// report reaches the interface thread through Qt's queued delivery and is
// dropped once the window is closed or gone. Closing the window cancels a
// running scan, asks every job to stop and waits for them (up to a bound),
// so none of them runs on after it. The watching thread of the live index
// reports the same way and is ended before the window goes.

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "ui/worker.h"

namespace tarnwick::ui {

class AppTestAccess;

// The two modes of the query row, in selector order.
inline constexpr std::array<const char*, 2> kModes = {"Ask", "Find"};

class DocumentsApp : public QMainWindow {
  Q_OBJECT

 public:
  // Start-up: support directory, settings, appearance and the layout; then,
  // on a worker, the Library on library_db (or `db_path` when given). Once it
  // is open the window shows its resting text and status line, follows the
  // folders and, when asked for, starts the start-up scan; until then every
  // action that needs the library is ignored. When the library cannot be
  // opened the window says so in an error box, logs it and closes.
  explicit DocumentsApp(std::optional<std::filesystem::path> db_path = std::nullopt);
  ~DocumentsApp() override;

  // True once the library has been closed; nothing touches it afterwards.
  bool closed() const { return closed_; }
  // True once the library is open (see the constructor).
  bool library_open() const { return library_ != nullptr; }

  // The source cards now shown, top to bottom.
  std::vector<QWidget*> source_cards() const { return sources_->items(); }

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
  friend class AppTestAccess;

  // What a worker read besides its result, for the result it hands over: the
  // registered folders (each card's location line) and, for Find, how many
  // passages match. Set just before the result is rendered, cleared after.
  struct ResultContext {
    std::vector<std::pair<std::string, bool>> folders;
    std::optional<core::MatchCount> matches;
  };

  // ---- main window ------------------------------------------------------------
  void build_layout();
  // Opens the library at `db_path` on a worker; `on_library_open` or
  // `on_open_failed` follows on the interface thread.
  void open_library_file(const std::filesystem::path& db_path);
  // The rest of start-up, once the library is open; `has_folders` was read
  // with it.
  void on_library_open(std::shared_ptr<core::Library> library, bool has_folders);
  void on_open_failed(const std::string& message);
  // A read or change asked for by the window failed on its worker: logged
  // and shown in the status line, as a failure of a button's step is.
  void step_failed(const std::string& message);
  void install_shortcuts();
  // The answer panel's text while nothing has been asked: an invitation to
  // add a folder, or to ask, as `has_folders` says.
  static std::string resting_text(bool has_folders);
  // Reads the status map on a worker and shows it when it arrives, unless the
  // status line was written meanwhile.
  void refresh_status();
  // Writes the status line; a status read still on its way is then dropped.
  void set_status_text(const QString& text);
  void set_busy(bool busy, const std::string& message = "");
  void on_mode(const QString& value);
  void open_library();
  void open_settings();
  void save_settings(const shell::Settings& config);
  void cycle_appearance();
  void on_close();
  // Runs `fn` and turns a failure into a log line and a status-line message,
  // so no exception ever reaches the event loop.
  void guarded(const std::function<void()>& fn);

  // ---- Ask and Find -------------------------------------------------------------
  // Checks on a worker that a folder is registered, then goes on with
  // `run_query` (or the folder chooser when none is).
  void run();
  void run_query(const std::string& query, const std::string& mode, bool has_folders);
  void fail(const std::string& message);
  void render_answer(const core::Answer& result);
  void render_hits(const std::string& query, const std::vector<core::Hit>& hits);
  void show_answer(const std::string& text, bool clear_sources = false);
  void add_source_card(const std::string& title, const std::string& body, const std::string& path,
                       std::optional<int> page);
  void end_busy();
  void set_answer_compact(bool on);
  void fit_compact_answer();
  void mark_answer_terms();

  // ---- scanning and folders ---------------------------------------------------------
  // Reads on a worker whether any folder is registered and hands the answer
  // to `then` here. While it is on its way, Ask, Find, a scan and adding a
  // folder are ignored, as they are while busy.
  void check_folders(std::function<void(bool has_folders)> then);
  // The folder chooser, then the folder registered on a worker and scanned.
  // With `restore_status`, the status line is read again when no scan
  // follows (the chooser was cancelled or the folder refused).
  void add_folder(bool restore_status = false);
  // Unregisters the folder on a worker, then reads the status again.
  void remove_folder(const std::string& path);
  // A scan of the registered folders; with none, the folder chooser unless
  // `quiet`. The check runs on a worker, the scan on another.
  void start_scan(bool quiet = false);
  void begin_scan();
  void on_progress(const core::Progress& progress);
  // `has_folders` was read with the result, for the answer panel's resting text.
  void scan_done(const core::ScanResult& result, bool has_folders);
  // A failure that escaped the scan or the embedding pass.
  void scan_failed(const std::string& message);
  void start_finishing();
  void stop_finishing();

  // ---- following the folders --------------------------------------------------------
  // Starts or stops the live index as the `watch_folders` setting says.
  void apply_watch_setting();
  // Shows in the status line, quietly, what the live index applied in the
  // background; `status` (and, while the library window is open, `snapshot`)
  // were read on the watching thread.
  void on_changes_applied(const std::vector<core::AppliedChange>& changes,
                          const nlohmann::ordered_json& status,
                          const std::optional<LibrarySnapshot>& snapshot);
  // Before a large batch of changes is applied.
  void on_applying(std::size_t paths);
  void on_watch_state(const core::WatchState& state);
  // Rewrites the status line from a status map read earlier.
  void show_status(const nlohmann::ordered_json& status);

  // ---- the state; interface thread only -------------------------------------
  shell::Settings config_;
  // Null until the library is open.
  std::shared_ptr<core::Library> library_;
  // Said once above the resting text when the settings file could not be read.
  std::string startup_notice_;
  bool busy_ = false;
  // A folder check or a folder being added is on its way from a worker.
  bool folder_step_pending_ = false;
  // Changes asked for (removing a folder, clearing embeddings) whose worker
  // has not reported back yet.
  int changes_pending_ = 0;
  bool answered_ = false;
  bool closed_ = false;
  QPointer<LibraryWindow> library_win_;
  QPointer<SettingsWindow> settings_win_;
  ResultContext result_context_;
  // The words of the query last run, marked in cards and quoted answers.
  std::vector<std::string> highlight_terms_;
  std::unique_ptr<core::LiveIndex> live_;
  core::WatchState watch_state_;
  // Read by the watching thread: whether to read the library window's content
  // along with the status after applying changes.
  std::atomic<bool> library_win_open_{false};
  // The status map last shown, and which quiet message is the latest.
  nlohmann::ordered_json last_status_;
  int quiet_message_ = 0;
  // Counts writes of the status line and status reads asked for: a status
  // read shows only if nothing was written or asked for after it.
  int status_ticket_ = 0;
  // Status reads asked for whose answer has not arrived yet.
  int status_reads_pending_ = 0;
  bool answer_compact_ = false;
  // "Finishing the index": the time it has taken, shown every second.
  QTimer finishing_timer_;
  QElapsedTimer finishing_clock_;

  // The jobs of this window and of its library window; closed by on_close.
  Workers workers_;
  // How long closing waits for running jobs; tests shorten it.
  std::chrono::milliseconds close_wait_ = Workers::kCloseWait;

  // The platform's folder chooser and error box; tests replace them. The
  // chooser answers the picked folder or an empty text when cancelled.
  std::function<std::string(const QString& title)> choose_folder_;
  std::function<void(const QString& title, const QString& text)> error_box_;
  // Starts an outside program (a viewer, the file manager's folder); tests
  // replace it to see what would be started.
  std::function<void(const Launch& launch)> launch_;
  // Shows a checked path in the file manager; tests replace it.
  std::function<void(const std::string& path)> reveal_;

  // ---- widgets ----------------------------------------------------------------
  QLabel* status_label_ = nullptr;
  PillSegment* mode_seg_ = nullptr;
  QLineEdit* entry_ = nullptr;
  QPushButton* go_btn_ = nullptr;
  ProgressBar* progress_ = nullptr;
  QWidget* progress_cell_ = nullptr;
  QPlainTextEdit* answer_box_ = nullptr;
  QLabel* sources_label_ = nullptr;
  // A quiet line under a quoted answer whose passages match little of the
  // question; hidden otherwise.
  QLabel* coverage_note_ = nullptr;
  ScrollList* sources_ = nullptr;
  QPushButton* add_btn_ = nullptr;
  QPushButton* scan_btn_ = nullptr;
  QPushButton* library_btn_ = nullptr;
  QPushButton* settings_btn_ = nullptr;
  QPushButton* theme_btn_ = nullptr;
};

// Takes the single-instance lock, logs the start, shows the main window and
// runs the event loop until it closes. Returns at once when another instance
// holds the lock.
void main();

}  // namespace tarnwick::ui
