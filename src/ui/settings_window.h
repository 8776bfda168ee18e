#pragma once
// SettingsWindow: edits a copy of the settings map. "Save" hands the edited
// copy to the main window, which writes and applies it; "Cancel" and the close
// button drop it. Shortly after opening it asks the local model server, on a
// job of its own, which models are installed. Destroyed when closed, after
// that job has ended (the probe's time-out bounds the wait). Interface thread
// only.

#include <QLineEdit>
#include <QSlider>
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "shell/config.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "ui/worker.h"

namespace tarnwick::ui {

class SettingsWindowTestAccess;

inline constexpr std::array<const char*, 4> kBackends = {"auto", "ollama", "openrouter", "off"};

// The help line under the answer selector for a kBackends value; empty for any other.
std::string backend_help(const std::string& value);

// A slider that rests on `steps` + 1 evenly spaced whole numbers from `from` to `to`.
class StepSlider : public QSlider {
  Q_OBJECT

 public:
  StepSlider(QWidget* parent, int from, int to, int steps);
  // The number the slider rests on.
  int number() const;
  // Rests on the position nearest to n (the nearer end for a number outside the range).
  void set_number(long long n);
  int positions() const { return steps_ + 1; }

 private:
  int from_, to_, steps_;
};

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  // A window above `parent` editing a copy of `config`; "Save" hands the
  // edited copy to `on_save`.
  SettingsWindow(QWidget* parent, const shell::Settings& config,
                 std::function<void(const shell::Settings&)> on_save);

 private:
  friend class SettingsWindowTestAccess;

  void on_backend(const QString& value);
  void on_passages(double value);
  void on_max_mb(double value);
  // Asks the local model server for its models on a worker (which waits for
  // at most the probe time-out) and shows what it found when it arrives.
  void probe_ollama();
  void show_models(const std::vector<std::string>& names);
  void show_embed_status();
  void save();

  shell::Settings config_;
  std::function<void(const shell::Settings&)> on_save_;
  std::vector<std::string> installed_models_;  // what the probe found
  bool probed_ = false;

  PillSegment* backend_seg_ = nullptr;
  QLabel* backend_help_ = nullptr;
  QLineEdit* ollama_model_ = nullptr;
  QLabel* ollama_status_ = nullptr;
  QLineEdit* openrouter_key_ = nullptr;
  QLineEdit* openrouter_model_ = nullptr;
  PillSegment* length_seg_ = nullptr;
  StepSlider* passages_ = nullptr;
  QLabel* passages_label_ = nullptr;
  Switch* dense_ = nullptr;
  QLineEdit* embed_model_ = nullptr;
  StepSlider* max_mb_ = nullptr;
  QLabel* max_mb_label_ = nullptr;
  Switch* skip_hidden_ = nullptr;
  Switch* watch_ = nullptr;
  Switch* ocr_ = nullptr;
  Switch* watch_folders_ = nullptr;  // follow the folders while the app is open
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  // Beside the embedding switch: says when the switch is on but the probe
  // found no embedding model to use.
  QLabel* embed_status_ = nullptr;

  // The probe of the model server. Last, so that it is closed first.
  Workers workers_;
};

}  // namespace tarnwick::ui
