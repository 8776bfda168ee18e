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
#include "ui/source_card.h"

namespace tarnwick::ui {
namespace {

constexpr int kQuietMessageMs = 4000;

QString q(const std::string& s) { return QString::fromStdString(s); }

// One change: "Updated notes.md"; several: "3 added, 2 updated, 1 removed".
std::string changes_line(const std::vector<core::AppliedChange>& changes) {
  if (changes.size() == 1) {
    const auto& c = changes.front();
    switch (c.kind) {
      case core::ChangeKind::kAdded:
        return "Added " + last_component(c.path);
      case core::ChangeKind::kUpdated:
        return "Updated " + last_component(c.path);
      case core::ChangeKind::kRemoved:
        return "Removed " + last_component(c.path);
      case core::ChangeKind::kSkipped:
        return "Could not read " + last_component(c.path);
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

void DocumentsApp::apply_watch_setting() {
  const bool wanted = core::setting_bool(config_, "watch_folders", true) && !closed_;
  if (!wanted) {
    live_.reset();
    on_watch_state({});
    return;
  }
  if (live_) return;
  // The callbacks run on the watching thread, which `live_.reset()` ends
  // before this window goes, so `this` outlives every one of them; they only
  // read the library and queue work for the interface thread.
  core::LiveIndex::Listener listener;
  listener.state_changed = [this](const core::WatchState& state) {
    QMetaObject::invokeMethod(
        this, [this, state] { on_watch_state(state); }, Qt::QueuedConnection);
  };
  listener.applying = [this](std::size_t paths) {
    QMetaObject::invokeMethod(
        this, [this, paths] { on_applying(paths); }, Qt::QueuedConnection);
  };
  listener.applied = [this, lib = library_](const std::vector<core::AppliedChange>& changes) {
    nlohmann::ordered_json status;
    std::optional<LibrarySnapshot> snapshot;
    try {
      status = lib->status();
      if (library_win_open_.load()) snapshot = LibrarySnapshot::read(*lib);
    } catch (const std::exception& e) {
      shell::log(std::string("[Library] ") + e.what());
    }
    QMetaObject::invokeMethod(
        this, [this, changes, status, snapshot] { on_changes_applied(changes, status, snapshot); },
        Qt::QueuedConnection);
  };
  listener.failed = [](const std::string& message) { shell::log("[Library] " + message); };
  live_ = std::make_unique<core::LiveIndex>(*library_, std::move(listener));
}

void DocumentsApp::on_changes_applied(const std::vector<core::AppliedChange>& changes,
                                      const nlohmann::ordered_json& status,
                                      const std::optional<LibrarySnapshot>& snapshot) {
  if (closed_) return;
  for (const auto& c : changes) {
    if (c.kind == core::ChangeKind::kSkipped) shell::log("[Library] " + c.path + ": " + c.reason);
  }
  if (library_win_ && snapshot) library_win_->show_snapshot(*snapshot);
  // A query or a scan owns the status line while it runs.
  if (busy_ || status.is_null()) return;
  set_status_text(q(changes_line(changes)));
  const int message = ++quiet_message_;
  QTimer::singleShot(kQuietMessageMs, this, [this, message, status] {
    if (message == quiet_message_ && !busy_ && !closed_) show_status(status);
  });
}

void DocumentsApp::on_applying(std::size_t paths) {
  if (closed_ || busy_) return;
  ++quiet_message_;
  set_status_text(
      q("Updating " + core::group_digits(static_cast<long long>(paths)) + " changed items\u2026"));
}

void DocumentsApp::on_watch_state(const core::WatchState& state) {
  if (closed_) return;
  const bool limit_changed = state.limit_reached() != watch_state_.limit_reached();
  watch_state_ = state;
  if (limit_changed) {
    if (state.limit_reached()) shell::log("[Library] " + core::watch_limit_line(state));
    // Shown with the last counts; the next refresh brings new ones.
    if (!busy_ && !last_status_.is_null()) show_status(last_status_);
  }
}

}  // namespace tarnwick::ui
