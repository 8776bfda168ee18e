#pragma once
// LibraryWindow: the secondary window listing every registered folder with its
// counts and every document that was found but could not be read. Adding and
// removing go through the main window's operations, so the status line and
// scans behave exactly as when the main window does them; removing asks first,
// and the main window refreshes this window once the change is made.
// Destroyed when the user closes it. Interface thread only: its content is
// read from the library by a job of the main window's Workers and shown when
// it arrives.

#include <QDateTime>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/store.h"
#include "ui/widgets.h"
#include "ui/worker.h"

namespace tarnwick::core {
class Library;
}

namespace tarnwick::ui {

class LibraryWindowTestAccess;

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
  bool recognising = false;                         // scanned PDFs are read by text recognition
  std::unordered_map<std::string, double> checked;  // folder -> when a scan last checked it

  static LibrarySnapshot read(core::Library& library);
};

class LibraryWindow : public QWidget {
  Q_OBJECT

 public:
  // What the window's buttons do, lent by the main window.
  struct Actions {
    std::function<void()> add;                       // "Add folder": the folder chooser
    std::function<void(const std::string&)> remove;  // a folder card's "Remove", once confirmed
    std::function<void(const std::string&)> show;    // a folder card's "Show"
  };

  // A window above `parent` showing `library`; reads its content at once, on
  // jobs of `workers`, which must outlive the window (the main window's).
  LibraryWindow(QWidget* parent, std::shared_ptr<core::Library> library, Workers& workers,
                Actions actions);

  // Reads the content from the library on a worker and shows it when it
  // arrives; of several reads under way, only the last one asked for shows.
  // A failure to read is logged and shown in the header instead of the counts.
  void refresh();
  // Rebuilds the content from what was read elsewhere.
  void show_snapshot(const LibrarySnapshot& snapshot);

 private:
  friend class LibraryWindowTestAccess;

  // "Add folder": the main window's chooser; the main window refreshes this
  // window once the folder is registered.
  void on_add();
  // A folder card's "Remove": asks, then the main window removes it and
  // refreshes this window.
  void on_remove(const std::string& path);
  void show_failure(const std::string& message);
  void add_folder_card(const std::string& path, bool recursive, long long readable,
                       long long skipped, std::optional<double> checked_at);

  std::shared_ptr<core::Library> library_;
  Workers& workers_;
  Actions actions_;
  // Asks the person whether to remove the folder at `path` (a dialog); tests
  // replace it. Removing happens only on a yes.
  std::function<bool(const std::string& path)> confirm_remove_;
  // Counts the reads asked for: only the latest one's answer shows.
  int refresh_ticket_ = 0;
  // Reads asked for whose answer has not arrived yet.
  int reads_pending_ = 0;

  QLabel* summary_ = nullptr;
  ScrollList* body_frame_ = nullptr;
  QPushButton* add_button_ = nullptr;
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
