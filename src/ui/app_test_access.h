#pragma once
// Test-only access to the windows' private parts: their widgets, their state
// and the steps the buttons and workers run. The product never includes this
// header; tests reach a window through `peer(window)`. Interface thread only,
// like the windows themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app.h"
#include "ui/library_window.h"
#include "ui/settings_window.h"

namespace tarnwick::ui {

class AppTestAccess {
 public:
  explicit AppTestAccess(DocumentsApp& app) : app_(app) {}

  // ---- state
  std::shared_ptr<core::Library>& library() const { return app_.library_; }
  shell::Settings& config() const { return app_.config_; }
  bool busy() const { return app_.busy_; }
  // A folder check, an added folder or a change still on its way from a worker.
  bool steps_pending() const { return app_.folder_step_pending_ || app_.changes_pending_ > 0; }
  // Busy, or steps pending.
  bool working() const { return app_.busy_ || steps_pending(); }
  Workers& workers() const { return app_.workers_; }
  std::chrono::milliseconds& close_wait() const { return app_.close_wait_; }
  bool answered() const { return app_.answered_; }
  core::LiveIndex* live() const { return app_.live_.get(); }
  LibraryWindow* library_win() const { return app_.library_win_; }
  SettingsWindow* settings_win() const { return app_.settings_win_; }
  // The match count the next Find result is rendered with.
  std::optional<core::MatchCount>& matches() const { return app_.result_context_.matches; }
  // True while a status read asked for has not come back yet.
  bool status_pending() const { return app_.status_reads_pending_ > 0; }

  // ---- the platform's dialogs and launchers, to replace
  auto& choose_folder() const { return app_.choose_folder_; }
  auto& error_box() const { return app_.error_box_; }
  auto& launch() const { return app_.launch_; }
  auto& reveal() const { return app_.reveal_; }

  // ---- widgets
  QLabel* status_label() const { return app_.status_label_; }
  PillSegment* mode_seg() const { return app_.mode_seg_; }
  QLineEdit* entry() const { return app_.entry_; }
  QPushButton* go_btn() const { return app_.go_btn_; }
  ProgressBar* progress() const { return app_.progress_; }
  QPlainTextEdit* answer_box() const { return app_.answer_box_; }
  QLabel* sources_label() const { return app_.sources_label_; }
  QLabel* coverage_note() const { return app_.coverage_note_; }
  QPushButton* add_btn() const { return app_.add_btn_; }
  QPushButton* scan_btn() const { return app_.scan_btn_; }
  QPushButton* library_btn() const { return app_.library_btn_; }
  QPushButton* settings_btn() const { return app_.settings_btn_; }
  QPushButton* theme_btn() const { return app_.theme_btn_; }

  // ---- steps
  void refresh_status() const { app_.refresh_status(); }
  void set_busy(bool busy, const std::string& message = "") const { app_.set_busy(busy, message); }
  void open_library() const { app_.open_library(); }
  void open_settings() const { app_.open_settings(); }
  void save_settings(const shell::Settings& config) const { app_.save_settings(config); }
  void run() const { app_.run(); }
  void fail(const std::string& message) const { app_.fail(message); }
  void render_answer(const core::Answer& result) const { app_.render_answer(result); }
  void render_hits(const std::string& query, const std::vector<core::Hit>& hits) const {
    app_.render_hits(query, hits);
  }
  void show_answer(const std::string& text, bool clear_sources = false) const {
    app_.show_answer(text, clear_sources);
  }
  void add_folder(bool restore_status = false) const { app_.add_folder(restore_status); }
  void remove_folder(const std::string& path) const { app_.remove_folder(path); }
  void start_scan(bool quiet = false) const { app_.start_scan(quiet); }
  // The scan itself, as it starts once the folders were checked.
  void begin_scan() const { app_.begin_scan(); }
  // A query, as it runs once the folders were checked.
  void run_query(const std::string& query, const std::string& mode, bool has_folders) const {
    app_.run_query(query, mode, has_folders);
  }
  void on_progress(const core::Progress& progress) const { app_.on_progress(progress); }
  void scan_done(const core::ScanResult& result, bool has_folders) const {
    app_.scan_done(result, has_folders);
  }

 private:
  DocumentsApp& app_;
};

class LibraryWindowTestAccess {
 public:
  explicit LibraryWindowTestAccess(LibraryWindow& win) : win_(win) {}

  QLabel* summary() const { return win_.summary_; }
  ScrollList* body_frame() const { return win_.body_frame_; }
  QPushButton* add_button() const { return win_.add_button_; }
  auto& confirm_remove() const { return win_.confirm_remove_; }
  // True while a read asked for has not come back yet.
  bool refreshing() const { return win_.reads_pending_ > 0; }

 private:
  LibraryWindow& win_;
};

class SettingsWindowTestAccess {
 public:
  explicit SettingsWindowTestAccess(SettingsWindow& win) : win_(win) {}

  PillSegment* backend_seg() const { return win_.backend_seg_; }
  QLabel* backend_help() const { return win_.backend_help_; }
  QLineEdit* ollama_model() const { return win_.ollama_model_; }
  QLabel* ollama_status() const { return win_.ollama_status_; }
  QLineEdit* openrouter_key() const { return win_.openrouter_key_; }
  QLineEdit* openrouter_model() const { return win_.openrouter_model_; }
  PillSegment* length_seg() const { return win_.length_seg_; }
  StepSlider* passages() const { return win_.passages_; }
  QLabel* passages_label() const { return win_.passages_label_; }
  Switch* dense() const { return win_.dense_; }
  QLineEdit* embed_model() const { return win_.embed_model_; }
  StepSlider* max_mb() const { return win_.max_mb_; }
  QLabel* max_mb_label() const { return win_.max_mb_label_; }
  Switch* skip_hidden() const { return win_.skip_hidden_; }
  Switch* watch() const { return win_.watch_; }
  Switch* ocr() const { return win_.ocr_; }
  Switch* watch_folders() const { return win_.watch_folders_; }
  QPushButton* save_button() const { return win_.save_button_; }
  QPushButton* cancel_button() const { return win_.cancel_button_; }
  QLabel* embed_status() const { return win_.embed_status_; }

  void probe_ollama() const { win_.probe_ollama(); }
  void save() const { win_.save(); }

 private:
  SettingsWindow& win_;
};

inline AppTestAccess peer(DocumentsApp& app) { return AppTestAccess(app); }
inline LibraryWindowTestAccess peer(LibraryWindow* win) { return LibraryWindowTestAccess(*win); }
inline SettingsWindowTestAccess peer(SettingsWindow* win) { return SettingsWindowTestAccess(*win); }

}  // namespace tarnwick::ui
