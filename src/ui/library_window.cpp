#include "ui/library_window.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "core/base/format.h"
#include "core/library/library.h"
#include "core/readers/pdf_reader.h"
#include "core/base/settings.h"
#include "core/readers/skip_reason.h"
#include "shell/log.h"
#include "ui/reveal.h"

namespace tarnwick::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The last component of a path ("" for a file-system root).
std::string last_component(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const std::u8string name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

std::string checked_line(std::optional<double> checked_at, const QDateTime& now) {
  if (!checked_at) return "Not checked yet";
  const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*checked_at));
  const qint64 seconds = when.secsTo(now);
  if (seconds < 60) return "Checked just now";
  if (seconds < 3600) {
    const qint64 minutes = seconds / 60;
    return "Checked " + std::to_string(minutes) + (minutes == 1 ? " minute ago" : " minutes ago");
  }
  const QString time = when.toString(QStringLiteral("HH:mm"));
  const qint64 days = when.date().daysTo(now.date());
  if (days == 0) return "Checked today at " + time.toStdString();
  if (days == 1) return "Checked yesterday at " + time.toStdString();
  const QString format = when.date().year() == now.date().year() ? QStringLiteral("d MMMM")
                                                                 : QStringLiteral("d MMMM yyyy");
  return "Checked on " + QLocale(QLocale::English).toString(when.date(), format).toStdString();
}

bool ask_to_remove(QWidget* parent, const std::string& path) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Remove folder"),
                  QStringLiteral("Remove \u201C%1\u201D from the library?")
                      .arg(q(last_component(path).empty() ? path : last_component(path))),
                  QMessageBox::NoButton, parent);
  box.setInformativeText(QStringLiteral(
      "Its documents leave the index and searches no longer find them. The files themselves stay "
      "where they are."));
  QPushButton* remove = box.addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.exec();
  return box.clickedButton() == remove;
}

std::string counts_line(long long readable, long long skipped, bool recursive) {
  std::string line = core::group_digits(readable) + " readable";
  if (skipped > 0) line += " \u00B7 " + core::group_digits(skipped) + " skipped";
  if (!recursive) line += " \u00B7 this folder only";
  return line;
}

LibraryWindow::LibraryWindow(QWidget* parent, std::shared_ptr<core::Library> lib,
                             std::function<void()> on_add,
                             std::function<void(const std::string&)> on_remove)
    : QWidget(parent, Qt::Window),
      library(std::move(lib)),
      _on_add(std::move(on_add)),
      _on_remove(std::move(on_remove)) {
  _confirm_remove = [this](const std::string& path) { return ask_to_remove(this, path); };
  _show_folder = [](const std::string& path) { reveal(path); };
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("twkd_library_window"));
  themed(this, QStringLiteral("#twkd_library_window { background: %1; }").arg(pair_css(BG)));
  setWindowTitle(QStringLiteral("Library"));
  resize(660, 560);
  setMinimumSize(520, 420);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  QFrame* header = transparent_frame(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  summary = heading(header, QString(), 15);
  add_button = primary_button(header, QStringLiteral("Add folder"), [this] { _add(); },
                              {.width = 120});
  row->addWidget(summary, 1);
  row->addWidget(add_button, 0, Qt::AlignRight | Qt::AlignVCenter);
  stack->addWidget(margined(header, margins(22, 22, 18, 8)));

  body_frame = new ScrollList(this);
  stack->addWidget(margined(body_frame, margins(22, 22, 0, 18)), 1);

  refresh();
  raise();
  activateWindow();
}

LibrarySnapshot LibrarySnapshot::read(core::Library& library) {
  LibrarySnapshot snapshot;
  snapshot.status = library.status();
  for (const auto& [path, recursive] : library.folders()) {
    Folder folder{path, recursive, 0, 0};
    for (const auto& doc : library.store().documents(path)) {
      (doc.status == "indexed" ? folder.readable : folder.skipped) += 1;
    }
    snapshot.folders.push_back(std::move(folder));
  }
  snapshot.checked = library.store().folder_checked_times();
  snapshot.skipped = library.skipped_documents();
  snapshot.recognising = core::setting_bool(*library.config(), "ocr_scanned_pdfs", false);
  return snapshot;
}

void LibraryWindow::refresh() {
  try {
    show_snapshot(LibrarySnapshot::read(*library));
  } catch (const std::exception& e) {
    body_frame->clear();
    shell::log(std::string("[UI] ") + e.what());
    summary->setText(q(std::string("Something went wrong: ") + e.what()));
  }
}

void LibraryWindow::show_snapshot(const LibrarySnapshot& snapshot) {
  body_frame->clear();
  QWidget* parent = body_frame->content();
  const auto& status = snapshot.status;
  summary->setText(q(core::group_digits(status.value("documents", 0LL)) + " documents \u00B7 " +
                     core::group_digits(status.value("passages", 0LL)) + " passages"));

  const auto& folders = snapshot.folders;
  if (folders.empty()) {
    QLabel* empty =
        body(parent, QStringLiteral("No folders yet. Add one and everything readable inside "
                                    "it becomes searchable."));
    empty->setWordWrap(true);
    body_frame->add(empty, margins(0, 8));
    return;
  }
  for (const auto& folder : folders) {
    const auto when = snapshot.checked.find(folder.path);
    add_folder_card(folder.path, folder.recursive, folder.readable, folder.skipped,
                    when == snapshot.checked.end() ? std::nullopt : std::optional(when->second));
  }

  const auto& unreadable = snapshot.skipped;
  if (unreadable.empty()) return;
  body_frame->add(
      heading(parent,
              QStringLiteral("Skipped (%1)")
                  .arg(q(core::group_digits(static_cast<long long>(unreadable.size())))),
              14),
      margins(0, 0, 14, 6));
  QFrame* box = card(parent);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  QLabel* note = body(box, QStringLiteral("These were found but could not be read. A PDF that is "
                                          "a photograph of a page has no text to index."));
  note->setWordWrap(true);
  grid->addWidget(margined(note, margins(14, 14, 12, 6)), 0, 0);
  int row = 1;
  for (const auto& doc : unreadable) {
    if (row > kMaxSkippedLines) break;
    const std::string error = doc.error.value_or("");
    std::string reason = core::skip_reason_words(doc.path, error);
    if (!snapshot.recognising && error == core::kNoSelectableText) {
      reason +=
          ". Turn on \u201CRead scanned PDFs with text recognition\u201D in Settings to "
          "read it.";
    }
    QLabel* line = body(box, q(last_component(doc.path) + " \u00B7 " + reason), 12, kFaint);
    line->setWordWrap(true);
    // The technical text, for whoever wants to know exactly what failed.
    line->setToolTip(q(error.empty() ? doc.path : doc.path + "\n" + error));
    grid->addWidget(margined(line, margins(14, 0)), row++, 0);
  }
  QLabel* spacer = new QLabel(box);
  spacer->setFixedHeight(0);
  grid->addWidget(margined(spacer, margins(0, 4)), row, 0);
  body_frame->add(box);
}

void LibraryWindow::add_folder_card(const std::string& path, bool recursive, long long readable,
                                    long long skipped, std::optional<double> checked_at) {
  QWidget* parent = body_frame->content();
  QFrame* box = card(parent);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  QLabel* name = heading(box, QString(), 14);
  elide_text(name, q(last_component(path)));
  grid->addWidget(margined(name, margins(14, 14, 12, 0)), 0, 0);
  QLabel* full = body(box, QString());
  elide_text(full, q(path), Qt::ElideMiddle);
  grid->addWidget(margined(full, margins(14, 0)), 1, 0);
  QLabel* counts = body(box, q(counts_line(readable, skipped, recursive)));
  grid->addWidget(margined(counts, margins(14, 14, 2, 0)), 2, 0);
  const QDateTime now = QDateTime::currentDateTime();
  QLabel* when = body(box, q(checked_line(checked_at, now)), 12, kFaint);
  when->setObjectName(QStringLiteral("twkd_folder_checked"));
  if (checked_at) {
    when->setToolTip(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*checked_at))
                         .toString(QStringLiteral("d MMMM yyyy, HH:mm")));
  }
  grid->addWidget(margined(when, margins(14, 14, 2, 12)), 3, 0);

  QFrame* buttons = transparent_frame(box);
  auto* col = new QVBoxLayout(buttons);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  QPushButton* show = quiet_button(buttons, QStringLiteral("Show"),
                                   [this, path] {
                                     if (_show_folder) _show_folder(path);
                                   },
                                   {.width = 70, .height = 30});
  QPushButton* remove = quiet_button(buttons, QStringLiteral("Remove"),
                                     [this, path] { _remove(path); }, {.width = 70, .height = 30});
  col->addWidget(margined(show, margins(0, 0, 0, 6)));
  col->addWidget(remove);
  grid->addWidget(margined(buttons, margins(0, 12, 0, 0)), 0, 1, 4, 1, Qt::AlignVCenter);

  body_frame->add(box, margins(0, 0, 0, 8));
}

void LibraryWindow::_add() {
  if (_on_add) _on_add();
  QTimer::singleShot(300, this, [this] { refresh(); });
}

void LibraryWindow::_remove(const std::string& path) {
  if (_confirm_remove && !_confirm_remove(path)) return;
  if (_on_remove) _on_remove(path);
  // Safe inside the card's own click: refresh hides the old cards and deletes
  // them only once control is back in the event loop.
  refresh();
}

}  // namespace tarnwick::ui
