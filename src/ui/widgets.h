#pragma once
// Small widgets and layout helpers the windows share beyond the theme's
// factories: a thin progress bar with an indeterminate animation, a switch,
// transparent frames, scrolling lists and margins around a grid cell.
// Interface thread only.

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace tarnwick::ui {

// Margins around a widget in its cell: x is (left, right), y is (top, bottom).
struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};
// x (left, right) and y (top, bottom) pairs; one number means both sides.
Margins margins(int x, int y);
Margins margins(int left, int right, int top, int bottom);

// Wraps `child` in a transparent holder whose contents margins are `m`, so a
// grid or stack can give a cell margins of its own; `align` places the child
// in the holder (none: the child fills it). Hiding the holder takes the cell,
// margins included, out of the layout.
QWidget* margined(QWidget* child, Margins m, Qt::Alignment align = {});

// A plain frame with no fill of its own.
QFrame* transparent_frame(QWidget* parent);

// Makes `window` a secondary window on the page background: deleted when
// closed, named `name` (for its style sheet), titled `title`, at `size` and
// no smaller than `minimum`. Returns its stack of rows, without margins or
// spacing.
QVBoxLayout* child_window(QWidget* window, const QString& name, const QString& title, QSize size,
                          QSize minimum);

// A vertically scrolling, transparent frame whose content stacks widgets top to
// bottom, each as wide as the frame; extra height stays below the last one.
class ScrollList : public QScrollArea {
  Q_OBJECT

 public:
  explicit ScrollList(QWidget* parent);

  // The frame the items live in (parent for new items).
  QWidget* content() const { return content_; }
  // Adds `item` at the bottom with margins `m`.
  void add(QWidget* item, Margins m = {});
  // Destroys every item.
  void clear();
  // The items in order (the widgets given to `add`).
  std::vector<QWidget*> items() const;

 private:
  QWidget* content_;
  QVBoxLayout* stack_;
};

// A thin bar (height 4, radius 2) whose fill stays "#33475C" in both schemes.
// Determinate: a fraction of 0 to 1. Indeterminate: a short segment sweeping
// back and forth.
class ProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressBar(QWidget* parent);

  void set_value(double fraction);  // clamped to 0..1
  double value() const { return value_; }
  void set_indeterminate(bool on);  // starts or stops the animation
  bool indeterminate() const { return indeterminate_; }

  QSize sizeHint() const override { return {100, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0.0;
  bool indeterminate_ = false;
  double phase_ = 0.0;
  QTimer timer_;
};

// An on/off switch with its text at the right: a rounded track whose on
// colour is "#33475C" in both schemes, text in kInk.
class Switch : public QAbstractButton {
  Q_OBJECT

 public:
  Switch(const QString& text, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Makes a one-line label show its text cut with "…" when it is wider than the
// space it gets, instead of widening the window; the full text becomes the
// tool tip and the label's "twkd_full_text" property.
void elide_text(QLabel* label, const QString& text, Qt::TextElideMode mode = Qt::ElideRight);

}  // namespace tarnwick::ui
