#pragma once
// SettingsWindow: edits a copy of the settings map. "Save" hands the edited
// copy to the main window, which writes and applies it; "Cancel" and the close
// button drop it. Shortly after opening it asks the local model server which
// models are installed. Destroyed when closed. Interface thread only.

#include <QLineEdit>
#include <QSlider>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

#include "shell/config.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace tarnwick::ui {

inline constexpr std::array<const char*, 4> kBackends = {"auto", "ollama", "openrouter", "off"};

// The help line under the answer selector for a kBackends value; empty for any other.
std::string BACKEND_HELP(const std::string& value);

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
  SettingsWindow(QWidget* parent, const shell::Settings& config,
                 std::function<void(const shell::Settings&)> on_save);

  void _on_backend(const QString& value);
  void _on_passages(double value);
  void _on_max_mb(double value);
  // Asks the local model server for its models (blocks for at most the probe time-out).
  void _probe_ollama();
  void _save();

  shell::Settings _config;
  PillSegment* backend_seg = nullptr;
  QLabel* backend_help = nullptr;
  QLineEdit* ollama_model = nullptr;
  QLabel* ollama_status = nullptr;
  QLineEdit* openrouter_key = nullptr;
  QLineEdit* openrouter_model = nullptr;
  PillSegment* length_seg = nullptr;
  StepSlider* passages = nullptr;
  QLabel* passages_label = nullptr;
  Switch* dense = nullptr;
  QLineEdit* embed_model = nullptr;
  StepSlider* max_mb = nullptr;
  QLabel* max_mb_label = nullptr;
  Switch* skip_hidden = nullptr;
  Switch* watch = nullptr;
  Switch* ocr = nullptr;
  Switch* watch_folders = nullptr;  // follow the folders while the app is open
  QPushButton* save_button = nullptr;
  QPushButton* cancel_button = nullptr;
  // Beside the embedding switch: says when the switch is on but the probe
  // found no embedding model to use.
  QLabel* embed_status = nullptr;

 private:
  void show_embed_status();

  std::vector<std::string> installed_models_;  // what the probe found
  bool probed_ = false;
  std::function<void(const shell::Settings&)> _on_save;
};

}  // namespace tarnwick::ui
