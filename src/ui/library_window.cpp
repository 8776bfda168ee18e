/*
 * Lists the library's folders and the documents it could not read, and passes the window's buttons
 * on to actions lent by the main window. The constructor builds a header and an empty scroll list,
 * then calls refresh. refresh reads a LibrarySnapshot on a worker and delivers it back, where
 * show_snapshot clears the list and rebuilds it: one card per folder from add_folder_card, then a
 * capped list of skipped documents. A ticket counter makes sure that only the latest read asked
 * for is shown. Removing a folder goes through confirm_remove_ before the lent remove action runs.
 */
#include "ui/library_window.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QVBoxLayout>

#include "core/base/format.h"
#include "core/base/settings.h"
#include "core/library/library.h"
#include "core/readers/pdf_errors.h"
#include "core/readers/skip_reason.h"
#include "shell/log.h"
#include "ui/source_card.h"
#include "ui/worker.h"

namespace tarnwick::ui {
namespace {

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::string checked_line(std::optional<double> checked_at, const QDateTime& now) {
  // A missing time means no scan has checked the folder yet.
  if (!checked_at) return "Not checked yet";
  const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*checked_at));
  // A time slightly in the future gives a negative count, which falls into "just now".
  const qint64 seconds = when.secsTo(now);
  if (seconds < 60) return "Checked just now";
  // Example: checked 150 seconds before `now` gives minutes = 2, so the result is "Checked 2
  // minutes ago"; exactly 60 seconds gives the singular "1 minute ago".
  if (seconds < 3600) {
    const qint64 minutes = seconds / 60;
    return "Checked " + std::to_string(minutes) + (minutes == 1 ? " minute ago" : " minutes ago");
  }
  const QString time = when.toString(QStringLiteral("HH:mm"));
  // Days are counted between calendar dates, not in 24-hour spans. Checked at 22:00 and seen at
  // 08:00 the next morning gives 36000 seconds and days = 1, so the result is "Checked yesterday
  // at 22:00".
  const qint64 days = when.date().daysTo(now.date());
  if (days == 0) return "Checked today at " + time.toStdString();
  if (days == 1) return "Checked yesterday at " + time.toStdString();
  const QString format = when.date().year() == now.date().year() ? QStringLiteral("d MMMM")
                                                                 : QStringLiteral("d MMMM yyyy");
  // The English locale keeps month names the same whatever the system language is.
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
  // With Cancel as the default button, pressing Enter does not remove the folder.
  box.setDefaultButton(cancel);
  box.exec();
  // Any outcome other than a click on Remove, including closing the dialog, gives false.
  return box.clickedButton() == remove;
}

std::string counts_line(long long readable, long long skipped, bool recursive) {
  std::string line = core::group_digits(readable) + " readable";
  // The skipped part appears only for a positive count, so zero adds nothing.
  if (skipped > 0) line += " \u00B7 " + core::group_digits(skipped) + " skipped";
  if (!recursive) line += " \u00B7 this folder only";
  return line;
}

LibraryWindow::LibraryWindow(QWidget* parent, std::shared_ptr<core::Library> library,
                             Workers& workers, Actions actions)
    : QWidget(parent, Qt::Window),
      library_(std::move(library)),
      workers_(workers),
      actions_(std::move(actions)) {
  // Set in the body so that the friend test class can swap it for a stub before on_remove is
  // called.
  confirm_remove_ = [this](const std::string& path) { return ask_to_remove(this, path); };
  QVBoxLayout* stack = child_window(this, QStringLiteral("twkd_library_window"),
                                    QStringLiteral("Library"), QSize(660, 560), QSize(520, 420));

  QFrame* header = transparent_frame(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  // Starts out empty; show_snapshot or show_failure fills it in.
  summary_ = heading(header, QString(), 15);
  add_button_ =
      primary_button(header, QStringLiteral("Add folder"), [this] { on_add(); }, {.width = 120});
  row->addWidget(summary_, 1);
  row->addWidget(add_button_, 0, Qt::AlignRight | Qt::AlignVCenter);
  stack->addWidget(margined(header, margins(22, 22, 18, 8)));

  body_frame_ = new ScrollList(this);
  stack->addWidget(margined(body_frame_, margins(22, 22, 0, 18)), 1);

  // Runs after the header and the scroll list exist, because both display paths write into them.
  refresh();
  raise();
  activateWindow();
}

// Safe to run off the interface thread because it touches only `library`, never widgets. Any
// exception from the library passes straight through to refresh's worker.
LibrarySnapshot LibrarySnapshot::read(core::Library& library) {
  LibrarySnapshot snapshot;
  snapshot.status = library.status();
  for (const auto& [path, recursive] : library.folders()) {
    Folder folder{path, recursive, 0, 0};
    for (const auto& doc : library.folder_documents(path)) {
      (doc.status == "indexed" ? folder.readable : folder.skipped) += 1;
    }
    snapshot.folders.push_back(std::move(folder));
  }
  snapshot.checked = library.folder_checked_times();
  snapshot.skipped = library.skipped_documents();
  snapshot.recognising = library.settings()->ocr_scanned_pdfs;
  return snapshot;
}

void LibraryWindow::refresh() {
  // Example: two quick calls take tickets 1 and 2. If read 1 answers last, its ticket no longer
  // matches refresh_ticket_, so its result is dropped.
  const int ticket = ++refresh_ticket_;
  ++reads_pending_;
  // The job holds a QPointer, which becomes null if the window is destroyed, and its own copy of
  // the shared library pointer, so the library stays alive while the read runs.
  workers_.start([window = QPointer<LibraryWindow>(this), lib = library_, ticket](std::stop_token) {
    std::optional<LibrarySnapshot> snapshot;
    std::string failure;
    // On a std::exception the snapshot stays empty and the message is logged, then handed to
    // show_failure.
    try {
      snapshot = LibrarySnapshot::read(*lib);
    } catch (const std::exception& e) {
      failure = e.what();
      shell::log("[UI] " + failure);
    }
    deliver<LibraryWindow>(window,
                           [ticket, snapshot = std::move(snapshot), failure](LibraryWindow& win) {
                             // Decremented before the ticket check, so dropped answers are counted
                             // as arrived too.
                             --win.reads_pending_;
                             if (ticket != win.refresh_ticket_) return;
                             if (snapshot) {
                               win.show_snapshot(*snapshot);
                             } else {
                               win.show_failure(failure);
                             }
                           });
  });
}

void LibraryWindow::show_failure(const std::string& message) {
  // Clears the old cards so the error is not shown next to out-of-date content.
  body_frame_->clear();
  summary_->setText(q("Something went wrong: " + message));
}

void LibraryWindow::show_snapshot(const LibrarySnapshot& snapshot) {
  body_frame_->clear();
  QWidget* parent = body_frame_->content();
  const auto& status = snapshot.status;
  // A key missing from the status counts as 0.
  summary_->setText(q(core::group_digits(status.value("documents", 0LL)) + " documents \u00B7 " +
                      core::group_digits(status.value("passages", 0LL)) + " passages"));

  const auto& folders = snapshot.folders;
  // With no folders, the empty-state text is shown and the function returns, so the skipped list
  // is not shown even when it has entries.
  if (folders.empty()) {
    QLabel* empty =
        body(parent, QStringLiteral("No folders yet. Add one and everything readable inside "
                                    "it becomes searchable."));
    empty->setWordWrap(true);
    body_frame_->add(empty, margins(0, 8));
    return;
  }
  for (const auto& folder : folders) {
    // A folder with no check time passes nullopt, which reads "Not checked yet".
    const auto when = snapshot.checked.find(folder.path);
    add_folder_card(folder.path, folder.recursive, folder.readable, folder.skipped,
                    when == snapshot.checked.end() ? std::nullopt : std::optional(when->second));
  }

  const auto& unreadable = snapshot.skipped;
  // With nothing skipped, no heading or card is added.
  if (unreadable.empty()) return;
  body_frame_->add(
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
  // Row 0 holds the explanatory note, so document lines start at row 1.
  int row = 1;
  for (const auto& doc : unreadable) {
    // The loop stops once row passes kMaxSkippedLines, which leaves exactly kMaxSkippedLines
    // lines.
    if (row > kMaxSkippedLines) break;
    const std::string error = doc.error.value_or("");
    std::string reason = core::skip_reason_words(doc.path, error);
    // The hint about text recognition is added only when recognition is off and the error is
    // exactly the no-selectable-text marker.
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
  // A zero-height label in the last row whose margins add space below the final line.
  QLabel* spacer = new QLabel(box);
  spacer->setFixedHeight(0);
  grid->addWidget(margined(spacer, margins(0, 4)), row, 0);
  body_frame_->add(box);
}

// Builds a two-column grid. Column 0 holds the name, the full path, the counts and the check time
// on rows 0 to 3, and column 1 holds the buttons spanning all four rows.
void LibraryWindow::add_folder_card(const std::string& path, bool recursive, long long readable,
                                    long long skipped, std::optional<double> checked_at) {
  QWidget* parent = body_frame_->content();
  QFrame* box = card(parent);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  QLabel* name = heading(box, QString(), 14);
  elide_text(name, q(last_component(path)));
  grid->addWidget(margined(name, margins(14, 14, 12, 0)), 0, 0);
  QLabel* full = body(box, QString());
  // Eliding in the middle keeps both the start of the path and the folder name visible.
  elide_text(full, q(path), Qt::ElideMiddle);
  grid->addWidget(margined(full, margins(14, 0)), 1, 0);
  QLabel* counts = body(box, q(counts_line(readable, skipped, recursive)));
  grid->addWidget(margined(counts, margins(14, 14, 2, 0)), 2, 0);
  // The relative time is worked out once, when the card is built.
  const QDateTime now = QDateTime::currentDateTime();
  QLabel* when = body(box, q(checked_line(checked_at, now)), 12, kFaint);
  when->setObjectName(QStringLiteral("twkd_folder_checked"));
  if (checked_at) {
    // The tooltip gives the exact date and time behind the relative wording.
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
                                     // With no show action lent, the button does nothing.
                                     if (actions_.show) actions_.show(path);
                                   },
                                   {.width = 70, .height = 30});
  QPushButton* remove =
      quiet_button(buttons, QStringLiteral("Remove"), [this, path] { on_remove(path); },
                   {.width = 70, .height = 30});
  col->addWidget(margined(show, margins(0, 0, 0, 6)));
  col->addWidget(remove);
  grid->addWidget(margined(buttons, margins(0, 12, 0, 0)), 0, 1, 4, 1, Qt::AlignVCenter);

  body_frame_->add(box, margins(0, 0, 0, 8));
}

void LibraryWindow::on_add() {
  if (actions_.add) actions_.add();
}

void LibraryWindow::on_remove(const std::string& path) {
  // With no confirmer set, the folder is removed without asking; a "no" stops here.
  if (confirm_remove_ && !confirm_remove_(path)) return;
  if (actions_.remove) actions_.remove(path);
}

}  // namespace tarnwick::ui
