// The main window following the folders: the live index runs on a thread of
// its own; what it applies reaches the interface thread through Qt's queued
// delivery, together with everything the window shows about it, read on that
// thread, so that the interface thread never reads the database for it.

#include <QMetaObject>
#include <QTimer>

#include "core/base/format.h"
#include "core/base/settings.h"
#include "shell/log.h"
#include "ui/app.h"

namespace tarnwick::ui {
namespace {

constexpr int kQuietMessageMs = 4000;

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One change: "Updated notes.md"; several: "3 added, 2 updated, 1 removed".
std::string changes_line(const std::vector<core::AppliedChange>& changes) {
  if (changes.size() == 1) {
    const auto& c = changes.front();
    switch (c.kind) {
      case core::ChangeKind::kAdded:
        return "Added " + file_name(c.path);
      case core::ChangeKind::kUpdated:
        return "Updated " + file_name(c.path);
      case core::ChangeKind::kRemoved:
        return "Removed " + file_name(c.path);
      case core::ChangeKind::kSkipped:
        return "Could not read " + file_name(c.path);
    }
  }
  long long counts[4] = {0, 0, 0, 0};
  for (const auto& c : changes) ++counts[static_cast<int>(c.kind)];
  std::string line;
  for (const auto kind : {core::ChangeKind::kAdded, core::ChangeKind::kUpdated,
                          core::ChangeKind::kRemoved, core::ChangeKind::kSkipped}) {
    const long long n = counts[static_cast<int>(kind)];
    if (n == 0) continue;
    if (!line.empty()) line += ", ";
    line += core::group_digits(n) + " " + core::change_kind_name(kind);
  }
  return line;
}

}  // namespace

void DocumentsApp::_apply_watch_setting() {
  const bool wanted = core::setting_bool(_config, "watch_folders", true) && !_closed;
  if (!wanted) {
    _live.reset();
    _on_watch_state({});
    return;
  }
  if (_live) return;
  // The callbacks run on the watching thread, which `_live.reset()` ends
  // before this window goes, so `this` outlives every one of them; they only
  // read the library and queue work for the interface thread.
  core::LiveIndex::Listener listener;
  listener.state_changed = [this](const core::WatchState& state) {
    QMetaObject::invokeMethod(
        this, [this, state] { _on_watch_state(state); }, Qt::QueuedConnection);
  };
  listener.applying = [this](std::size_t paths) {
    QMetaObject::invokeMethod(
        this, [this, paths] { _on_applying(paths); }, Qt::QueuedConnection);
  };
  listener.applied = [this, lib = library](const std::vector<core::AppliedChange>& changes) {
    nlohmann::ordered_json status;
    std::optional<LibrarySnapshot> snapshot;
    try {
      status = lib->status();
      if (library_win_open_.load()) snapshot = LibrarySnapshot::read(*lib);
    } catch (const std::exception& e) {
      shell::log(std::string("[Library] ") + e.what());
    }
    QMetaObject::invokeMethod(
        this, [this, changes, status, snapshot] { _on_changes_applied(changes, status, snapshot); },
        Qt::QueuedConnection);
  };
  listener.failed = [](const std::string& message) { shell::log("[Library] " + message); };
  _live = std::make_unique<core::LiveIndex>(*library, std::move(listener));
}

void DocumentsApp::_on_changes_applied(const std::vector<core::AppliedChange>& changes,
                                       const nlohmann::ordered_json& status,
                                       const std::optional<LibrarySnapshot>& snapshot) {
  if (_closed) return;
  for (const auto& c : changes) {
    if (c.kind == core::ChangeKind::kSkipped) shell::log("[Library] " + c.path + ": " + c.reason);
  }
  if (_library_win && snapshot) _library_win->show_snapshot(*snapshot);
  // A query or a scan owns the status line while it runs.
  if (_busy || status.is_null()) return;
  status_label->setText(q(changes_line(changes)));
  const int message = ++quiet_message_;
  QTimer::singleShot(kQuietMessageMs, this, [this, message, status] {
    if (message == quiet_message_ && !_busy && !_closed) _show_status(status);
  });
}

void DocumentsApp::_on_applying(std::size_t paths) {
  if (_closed || _busy) return;
  ++quiet_message_;
  status_label->setText(
      q("Updating " + core::group_digits(static_cast<long long>(paths)) + " changed items\u2026"));
}

void DocumentsApp::_on_watch_state(const core::WatchState& state) {
  if (_closed) return;
  const bool limit_changed = state.limit_reached() != _watch_state.limit_reached();
  _watch_state = state;
  if (limit_changed) {
    if (state.limit_reached()) shell::log("[Library] " + core::watch_limit_line(state));
    // Shown with the last counts; the next refresh brings new ones.
    if (!_busy && !last_status_.is_null()) _show_status(last_status_);
  }
}

}  // namespace tarnwick::ui
