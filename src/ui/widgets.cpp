/*
 * Implements the shared widgets and layout helpers. `margined` and `ScrollList` wrap each widget
 * in a holder whose layout margins give it its cell margins. `ScrollList` keeps a trailing stretch
 * that every insert goes in front of. `ProgressBar` and `Switch` paint themselves and resolve
 * theme pairs on every paint, so each repaint uses the scheme in force at that moment. Styled
 * parts go through `themed`, so their sheets follow `set_appearance`. `elide_text` attaches an
 * `Elider` event filter that re-cuts a label's text whenever its size, font or style changes.
 */
#include "ui/widgets.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace tarnwick::ui {
namespace {

// The fill of the progress bar and of a switch that is on, in both schemes.
constexpr const char* kFixedInk = kInk.light;
// Track colours nobody specifies: quiet against BG in each scheme.
constexpr Pair kBarTrack{"#DCD4C3", "#171C22"};
constexpr Pair kSwitchOff{"#CFC7B6", "#4A5663"};
// The track's outline: the on colour is the same dark blue in both schemes, so
// on a dark card the track needs a light edge to be seen at all.
constexpr Pair kSwitchRim{"#00000000", "#8E9AA8"};

// A thin scroll bar in the scheme's colours.
QString scroll_bar_style() {
  // %1 (handle) and %2 (hovered handle) are pair_css templates, which themed resolves for each
  // scheme; zero-height add-line and sub-line remove the arrow buttons.
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
             "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
             "QScrollBar::handle:vertical:hover { background: %2; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
      .arg(pair_css(kHover), pair_css(kFaint));
}

// Keeps a label's text elided to its width.
class Elider : public QObject {
 public:
  // Parented to the label, so the filter is destroyed with it; text_ keeps the full string,
  // because the label's own text is replaced by the cut version.
  Elider(QLabel* label, QString text, Qt::TextElideMode mode)
      : QObject(label), label_(label), text_(std::move(text)), mode_(mode) {}

  void apply() {
    const QFontMetrics fm(label_->font());
    // max(0, …) keeps the width handed to elidedText from going negative.
    label_->setText(fm.elidedText(text_, mode_, std::max(0, label_->width())));
  }

 protected:
  // Re-cuts the text on the three events that change the space or the glyph widths, then returns
  // the base result so the label still handles the event itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange ||
        event->type() == QEvent::StyleChange) {
      apply();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QLabel* label_;
  QString text_;
  Qt::TextElideMode mode_;
};

}  // namespace

// For example, margins(8, 4) gives left 8, right 8, top 4, bottom 4.
Margins margins(int x, int y) { return {x, x, y, y}; }
Margins margins(int left, int right, int top, int bottom) { return {left, right, top, bottom}; }

QWidget* margined(QWidget* child, Margins m, Qt::Alignment align) {
  // The holder is created under the child's current parent; addWidget then reparents the child
  // into the holder.
  auto* holder = new QWidget(child->parentWidget());
  auto* box = new QVBoxLayout(holder);
  // QLayout takes left, top, right, bottom, which differs from the field order of Margins.
  box->setContentsMargins(m.left, m.top, m.right, m.bottom);
  box->setSpacing(0);
  box->addWidget(child, 0, align);
  return holder;
}

QFrame* transparent_frame(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::NoFrame);
  f->setAttribute(Qt::WA_TranslucentBackground);
  f->setAutoFillBackground(false);
  return f;
}

QVBoxLayout* child_window(QWidget* window, const QString& name, const QString& title, QSize size,
                          QSize minimum) {
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName(name);
  // The `#name` selector matches only the widget with that object name, so the BG fill applies to
  // the window and is not inherited by its children.
  themed(window, QStringLiteral("#%1 { background: %2; }").arg(name, pair_css(BG)));
  window->setWindowTitle(title);
  window->resize(size);
  window->setMinimumSize(minimum);
  auto* stack = new QVBoxLayout(window);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  return stack;
}

// ---- ScrollList -------------------------------------------------------------

ScrollList::ScrollList(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent; setWidget below hands it to the scroll area.
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("twkd_scroll_content"));
  stack_ = new QVBoxLayout(content_);
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->setSpacing(0);
  // The stretch is always the last layout item: add inserts at count() - 1, so any extra height
  // stays below the items.
  stack_->addStretch(1);
  setWidget(content_);
  viewport()->setObjectName(QStringLiteral("twkd_viewport"));
  viewport()->setAutoFillBackground(false);
  content_->setAutoFillBackground(false);
  setObjectName(QStringLiteral("twkd_scroll"));
  // The object names set above let this one sheet clear the background of exactly the area, its
  // viewport and the content.
  themed(this, QStringLiteral("#twkd_scroll, #twkd_viewport, #twkd_scroll_content"
                              " { background: transparent; border: none; }") +
                   scroll_bar_style());
}

void ScrollList::add(QWidget* item, Margins m) {
  // The item moves into content_ first, so margined creates the holder inside content_ as well.
  item->setParent(content_);
  QWidget* holder = margined(item, m);
  stack_->insertWidget(stack_->count() - 1, holder);
  holder->show();
}

void ScrollList::clear() {
  // Stops at one item so the trailing stretch survives. Holders are hidden at once and deleted
  // later from the event loop; `delete it` frees only the layout item.
  while (stack_->count() > 1) {
    QLayoutItem* it = stack_->takeAt(0);
    if (QWidget* w = it->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete it;
  }
}

std::vector<QWidget*> ScrollList::items() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < stack_->count(); ++i) {
    QWidget* holder = stack_->itemAt(i)->widget();
    // Unwraps each holder to the item it wraps; the stretch has no widget and is skipped.
    if (holder && holder->layout() && holder->layout()->count() > 0) {
      out.push_back(holder->layout()->itemAt(0)->widget());
    }
  }
  return out;
}

// ---- ProgressBar ------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(4);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // At 16 ms per tick and 0.012 phase per tick, one full sweep there and back (phase 0 to 2) takes
  // about 167 ticks, roughly 2.7 s.
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    phase_ += 0.012;
    if (phase_ >= 2.0) phase_ -= 2.0;
    update();
  });
}

void ProgressBar::set_value(double fraction) {
  // Non-finite input becomes 0 before clamping; for example 1.4 becomes 1.0 and -0.2 becomes 0.
  if (!std::isfinite(fraction)) fraction = 0.0;
  value_ = std::clamp(fraction, 0.0, 1.0);
  update();
}

void ProgressBar::set_indeterminate(bool on) {
  indeterminate_ = on;
  // Resetting the phase makes each indeterminate run start at the left edge.
  phase_ = 0.0;
  if (on) {
    timer_.start();
  } else {
    timer_.stop();
  }
  update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF r = rect();
  p.setBrush(QColor(resolve(kBarTrack)));
  p.drawRoundedRect(r, 2, 2);
  QRectF fill;
  if (indeterminate_) {
    // A segment a quarter of the width sweeping right, then left.
    const double seg = r.width() * 0.25;
    // Phase 0 to 1 maps to t rising and phase 1 to 2 to t falling; smoothstep eases both ends. For
    // example, width 200, phase 1.5: t = 0.5, eased = 0.5, the segment is 50 wide at x = 75.
    const double t = phase_ <= 1.0 ? phase_ : 2.0 - phase_;
    const double eased = t * t * (3 - 2 * t);
    fill = QRectF(r.left() + eased * (r.width() - seg), r.top(), seg, r.height());
  } else {
    fill = QRectF(r.left(), r.top(), r.width() * value_, r.height());
  }
  // At value 0 the fill has zero width and is not drawn.
  if (fill.width() > 0) {
    p.setBrush(QColor(QString::fromLatin1(kFixedInk)));
    p.drawRoundedRect(fill, 2, 2);
  }
}

// ---- Switch ----------------------------------------------------------------

namespace {
constexpr int kTrackW = 36, kTrackH = 18, kGap = 10;
}

Switch::Switch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  QFont f = font();
  f.setPixelSize(13);
  setFont(f);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
  const QFontMetrics fm(font());
  // Width is the track, the gap, the text and 4 spare pixels; height is the taller of track and
  // font plus 8.
  return {kTrackW + kGap + fm.horizontalAdvance(text()) + 4, std::max(kTrackH, fm.height()) + 8};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The track is centred vertically; x = 2 leaves room for the focus ring drawn 2 px outside it.
  const int y = (height() - kTrackH) / 2;
  const QRectF track(2, y, kTrackW, kTrackH);
  p.setBrush(isChecked() ? QColor(QString::fromLatin1(kFixedInk)) : QColor(resolve(kSwitchOff)));
  if (is_dark()) p.setPen(QPen(QColor(resolve(kSwitchRim)), 1.5));
  // Inset by half the 1.5 px pen, so the rim stays inside the track's bounds.
  p.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), kTrackH / 2.0, kTrackH / 2.0);
  p.setPen(Qt::NoPen);
  if (hasFocus()) {
    p.setPen(QPen(QColor(resolve(kFocusRing)), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kTrackH / 2.0 + 2, kTrackH / 2.0 + 2);
    p.setPen(Qt::NoPen);
  }
  // The knob is 14 px: off it sits at track.left + 2, on at track.left + 36 - 2 - 14 = +20,
  // leaving 2 px at either end.
  const double knob = kTrackH - 4;
  const double kx = track.left() + (isChecked() ? kTrackW - 2 - knob : 2);
  // The knob uses kSurfaceHi's light value in both schemes.
  p.setBrush(QColor(QString::fromLatin1(kSurfaceHi.light)));
  p.drawEllipse(QRectF(kx, y + 2, knob, knob));
  QColor ink(resolve(kInk));
  if (!isEnabled()) ink = QColor(resolve(kMuted));
  p.setPen(ink);
  // Text starts at 36 + 2 + 10 = 48 px, to the right of the track and the gap.
  p.drawText(QRect(kTrackW + 2 + kGap, 0, width() - kTrackW - 2 - kGap, height()),
             Qt::AlignLeft | Qt::AlignVCenter, text());
}

void elide_text(QLabel* label, const QString& text, Qt::TextElideMode mode) {
  label->setToolTip(text);
  label->setProperty("twkd_full_text", text);
  label->setMinimumWidth(0);
  // Minimum width 0 with an Ignored horizontal policy lets the layout shrink the label below its
  // text width; the vertical policy is kept as it was.
  label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
  auto* elider = new Elider(label, text, mode);
  label->installEventFilter(elider);
  elider->apply();
}

}  // namespace tarnwick::ui
