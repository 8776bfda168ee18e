#pragma once
// LibraryWindow: the secondary window listing every registered folder with its
// counts and every document that was found but could not be read. Adding and
// removing go through the main window's operations, so the status line and
// scans behave exactly as when the main window does them; removing asks first.
// Destroyed when the user closes it. Interface thread only.

#include <QDateTime>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/store.h"
#include "ui/widgets.h"

namespace tarnwick::core {
class Library;
}

namespace tarnwick::ui {

// At most this many skipped documents get a line of their own.
inline constexpr int kMaxSkippedLines = 60;

// What the library window shows, read from the library in one go: on any
// thread, so that work in the background can read it away from the interface
// thread. Reading throws what the library throws.
struct LibrarySnapshot {
  struct Folder {
    std::string path;
    bool recursive = true;
    long long readable = 0;
    long long skipped = 0;
  };
  nlohmann::ordered_json status;
  std::vector<Folder> folders;
  std::vector<core::DocumentRow> skipped;
  bool recognising = false;  // scanned PDFs are read by text recognition
  std::unordered_map<std::string, double> checked;  // folder -> when a scan last checked it

  static LibrarySnapshot read(core::Library& library);
};

class LibraryWindow : public QWidget {
  Q_OBJECT

 public:
  // A window above `parent` showing `library`; `on_add` is the main window's
  // folder chooser and `on_remove` its folder removal.
  LibraryWindow(QWidget* parent, std::shared_ptr<core::Library> library,
                std::function<void()> on_add, std::function<void(const std::string&)> on_remove);

  // Rebuilds the content from the library. A failure to read it is logged and
  // shown in the header instead of the counts.
  void refresh();
  // Rebuilds the content from what was read elsewhere.
  void show_snapshot(const LibrarySnapshot& snapshot);
  // "Add folder": the main window's chooser, then a refresh 300 ms later.
  void _add();
  // A folder card's "Remove": the main window removes it, then a refresh at once.
  void _remove(const std::string& path);

  // Asks the person whether to remove the folder at `path` (a dialog); tests
  // replace it. Removing happens only on a yes.
  std::function<bool(const std::string& path)> _confirm_remove;
  // A folder card's "Show"; the main window routes it through its checks.
  std::function<void(const std::string& path)> _show_folder;

  std::shared_ptr<core::Library> library;
  QLabel* summary = nullptr;
  ScrollList* body_frame = nullptr;
  QPushButton* add_button = nullptr;

 private:
  void add_folder_card(const std::string& path, bool recursive, long long readable,
                       long long skipped, std::optional<double> checked_at);

  std::function<void()> _on_add;
  std::function<void(const std::string&)> _on_remove;
};

// "{readable} readable", then " · {skipped} skipped" when any, then
// " · this folder only" for a folder that is not read recursively.
std::string counts_line(long long readable, long long skipped, bool recursive);

// When a folder was last looked through by a scan (seconds since the epoch),
// as seen at `now`: "Checked just now", "Checked 5 minutes ago", "Checked
// today at 14:02", "Checked yesterday at 09:30", "Checked on 3 March"; "Not
// checked yet" when it never was.
std::string checked_line(std::optional<double> checked_at, const QDateTime& now);

// The confirmation asked before a folder is removed: true when the person
// chose "Remove".
bool ask_to_remove(QWidget* parent, const std::string& path);

}  // namespace tarnwick::ui
