/*
 * Holds one process-wide appearance mode ("system", "light" or "dark") and the dark flag worked
 * out from it. set_appearance stores the mode. apply_scheme then decides dark from the mode, the
 * desktop portal's answer or the desktop palette's lightness, installs a palette, and re-resolves
 * each widget's saved style and text templates. Templates embed pair(light,dark) tokens written by
 * pair_css; themed and themed_text save them as widget properties, and resolve_template keeps one
 * half of each. The factories and PillSegment style themselves through themed, so they follow
 * every later change of scheme.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace tarnwick::ui {
namespace {

// Property names under which themed and themed_text keep the unresolved template, so apply_scheme
// can resolve it again after a scheme change.
constexpr const char* kTemplateProperty = "twkd_style_template";
constexpr const char* kTextTemplateProperty = "twkd_text_template";

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// Default height of a push button made without one: tall enough for the
// factories' radius of 18 to show whole.
constexpr int kDefaultButtonHeight = 36;

// g_mode always passes through normalize_appearance when set. g_dark is the result of the last
// apply_scheme that ran with an application.
std::string g_mode = "system";
bool g_dark = false;
// The palette the desktop gave the application, kept before the first palette
// of ours replaces it; "system" falls back to its lightness.
std::optional<QPalette> g_desktop_palette;
// The portal's answer: 1 dark, 2 light, 0 or absent no preference.
std::optional<unsigned> g_portal_scheme;
// The portal is asked once per process, even when the bus is down or the read fails. Later changes
// arrive only through PortalWatcher.
bool g_portal_asked = false;

// Unwraps the nested variants a portal reply carries down to a number.
std::optional<unsigned> portal_number(QVariant value) {
  // Takes off at most four wrapper layers. A reply holding a variant inside a variant inside a
  // uint 1 comes out as 1. A value still wrapped after four layers, or one that does not convert
  // to an unsigned number, gives nullopt.
  for (int depth = 0; depth < 4; ++depth) {
    if (value.canConvert<QDBusVariant>() &&
        value.metaType() == QMetaType::fromType<QDBusVariant>()) {
      value = qvariant_cast<QDBusVariant>(value).variant();
      continue;
    }
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
      const auto arg = qvariant_cast<QDBusArgument>(value);
      // A demarshalled argument that is not a variant cannot be read as a number, so it yields no
      // answer.
      if (arg.currentType() != QDBusArgument::VariantType) return std::nullopt;
      QDBusVariant inner;
      arg >> inner;
      value = inner.variant();
      continue;
    }
    bool ok = false;
    const unsigned n = value.toUInt(&ok);
    if (ok) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

void apply_scheme();

// Follows the portal's colour-scheme changes while the application runs.
class PortalWatcher : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 public Q_SLOTS:
  // The new answer is stored even outside "system" mode, so switching back to "system" later uses
  // it. It is applied only in "system" mode, because "light" and "dark" ignore the portal.
  void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != kAppearanceNamespace || key != kColorSchemeKey) return;
    g_portal_scheme = portal_number(QVariant::fromValue(value));
    if (g_mode == "system") apply_scheme();
  }
};

void ask_portal() {
  if (g_portal_asked) return;
  g_portal_asked = true;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, "Read");
  call << QString(kAppearanceNamespace) << QString(kColorSchemeKey);
  // Blocks the calling thread for up to 1000 ms waiting for the portal.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    g_portal_scheme = portal_number(reply.arguments().first());
  }
  // The watcher is parented to the application. It is created and connected only when the bus is
  // connected, and only on the first ask, since later calls return at the g_portal_asked check.
  static auto* watcher = new PortalWatcher(qApp);
  bus.connect(kPortalService, kPortalPath, kPortalInterface, "SettingChanged", watcher,
              SLOT(setting_changed(QString, QString, QDBusVariant)));
}

// Portal 1 or 2 decides. For 0, any other value or no answer, the desktop palette saved by
// set_appearance decides: text lighter than the window means dark. With no saved palette the
// result is light.
bool desktop_prefers_dark() {
  ask_portal();
  if (g_portal_scheme == 1u) return true;
  if (g_portal_scheme == 2u) return false;
  if (g_desktop_palette) {
    const QColor window = g_desktop_palette->color(QPalette::Window);
    const QColor text = g_desktop_palette->color(QPalette::WindowText);
    return text.lightness() > window.lightness();
  }
  return false;
}

// Reads g_dark, so it gives the colours of the scheme that apply_scheme has just chosen.
QColor color(Pair pair) { return QColor(QString::fromLatin1(g_dark ? pair.dark : pair.light)); }

// Every role is set explicitly from the theme pairs, so no colour from the desktop palette leaks
// into ours. Disabled text in every role shows muted, and Shadow is the background darkened to
// 160%.
QPalette scheme_palette() {
  QPalette p;
  const QColor bg = color(BG), surface = color(kSurface), hi = color(kSurfaceHi);
  const QColor ink = color(kInk), muted = color(kMuted), accent = color(kAccent);
  p.setColor(QPalette::Window, bg);
  p.setColor(QPalette::WindowText, ink);
  p.setColor(QPalette::Base, hi);
  p.setColor(QPalette::AlternateBase, surface);
  p.setColor(QPalette::Text, ink);
  p.setColor(QPalette::Button, surface);
  p.setColor(QPalette::ButtonText, ink);
  p.setColor(QPalette::BrightText, hi);
  p.setColor(QPalette::ToolTipBase, surface);
  p.setColor(QPalette::ToolTipText, ink);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, hi);
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::Light, hi);
  p.setColor(QPalette::Midlight, color(kHover));
  p.setColor(QPalette::Mid, muted);
  p.setColor(QPalette::Dark, color(kFaint));
  p.setColor(QPalette::Shadow, bg.darker(160));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, muted);
  }
  return p;
}

// Matches only "pair(" plus two "#" and six-hex-digit colours with no spaces, which is the form
// pair_css writes. For instance "color: pair(#111111,#EEEEEE);" becomes "color: #111111;" when
// light. Text around the matches, including any pair token not in that form, is copied unchanged.
QString resolve_template(const QString& tmpl) {
  static const QRegularExpression pair_re(
      QStringLiteral("pair\\((#[0-9A-Fa-f]{6}),(#[0-9A-Fa-f]{6})\\)"));
  QString out;
  out.reserve(tmpl.size());
  qsizetype last = 0;
  auto it = pair_re.globalMatch(tmpl);
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(tmpl).mid(last, m.capturedStart() - last);
    out += m.captured(g_dark ? 2 : 1);
    last = m.capturedEnd();
  }
  out += QStringView(tmpl).mid(last);
  return out;
}

// Without an application nothing changes, not even g_dark. Only widgets carrying a saved template
// are restyled, and text templates apply only to labels. A second pass then repaints every widget.
void apply_scheme() {
  if (qApp == nullptr) return;
  g_dark = g_mode == "dark" || (g_mode == "system" && desktop_prefers_dark());
  QApplication::setPalette(scheme_palette());
  for (QWidget* w : QApplication::allWidgets()) {
    const QVariant tmpl = w->property(kTemplateProperty);
    if (tmpl.isValid()) w->setStyleSheet(resolve_template(tmpl.toString()));
    const QVariant text = w->property(kTextTemplateProperty);
    if (auto* label = qobject_cast<QLabel*>(w); label && text.isValid()) {
      label->setText(resolve_template(text.toString()));
    }
  }
  for (QWidget* w : QApplication::allWidgets()) w->update();
}

QString px(int n) { return QString::number(n) + QStringLiteral("px"); }

// Buttons take the focus from the keyboard (Tab) but not from a click, so the
// focus ring shows where the keyboard is without following the mouse.
void keyboard_focus_only(QPushButton* button) { button->setFocusPolicy(Qt::TabFocus); }

// An empty command connects nothing. The button is the connection's context object, so the
// connection goes away with the button.
void connect_command(QPushButton* button, Command command) {
  if (!command) return;
  QObject::connect(button, &QPushButton::clicked, button,
                   [command = std::move(command)] { command(); });
}

// Side padding of a push button's text: a button of fixed width centres its
// text in whatever room it has, so it keeps only a little.
QString side_padding(const Options& options, int natural) {
  // A fixed-width button keeps 4px a side; otherwise it gets the factory's natural padding (16
  // primary, 12 quiet).
  return px(options.width ? 4 : natural);
}

// Applies width/height and returns the height the button ends up with.
int apply_button_options(QPushButton* button, const Options& options) {
  // Without a height option the button is 36 tall. The returned height caps the corner radius at
  // half of it through fitted_radius.
  const int height = options.height.value_or(kDefaultButtonHeight);
  button->setFixedHeight(height);
  if (options.width) button->setFixedWidth(*options.width);
  return height;
}

void apply_label_options(QLabel* label, const Options& options) {
  // wrap_length turns on word wrap and caps the width. An explicit width or height then fixes that
  // size.
  if (options.wrap_length) {
    label->setWordWrap(true);
    label->setMaximumWidth(*options.wrap_length);
  }
  if (options.width) label->setFixedWidth(*options.width);
  if (options.height) label->setFixedHeight(*options.height);
}

QString label_style(Pair color, int size, bool bold) {
  return QStringLiteral(
             "QLabel { color: %1; font-size: %2; font-weight: %3; background: transparent; }")
      .arg(pair_css(color), px(size), bold ? QStringLiteral("bold") : QStringLiteral("normal"));
}

}  // namespace

// The keys are the three modes, so a stored mode can look up its glyph directly.
const std::map<std::string, std::string>& appearance_glyph() {
  static const std::map<std::string, std::string> glyphs = {
      {"system", "\u25D0"}, {"light", "\u2600"}, {"dark", "\u263E"}};
  return glyphs;
}

// Any text outside kAppearances, including an empty one, becomes "system".
std::string normalize_appearance(const std::string& mode) {
  for (const char* m : kAppearances) {
    if (mode == m) return mode;
  }
  return "system";
}

void set_appearance(const std::string& mode) {
  // The desktop palette is saved only once, on the first call made with an application, before
  // apply_scheme installs ours. If Fusion cannot be created, the current style stays.
  if (qApp != nullptr && !g_desktop_palette) {
    g_desktop_palette = QApplication::palette();
    // One style on every desktop, so the palettes and style sheets look the same.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
      QApplication::setStyle(fusion);
  }
  g_mode = normalize_appearance(mode);
  apply_scheme();
}

const std::string& appearance() { return g_mode; }
bool is_dark() { return g_dark; }

// Resolved once, for the current scheme; unlike themed, the result does not follow later changes.
QString resolve(Pair pair) { return QString::fromLatin1(g_dark ? pair.dark : pair.light); }

// Writes a token that resolve_template later reduces to one half. Only halves written as "#" plus
// six hex digits are replaced.
QString pair_css(Pair pair) {
  return QStringLiteral("pair(%1,%2)").arg(QLatin1String(pair.light), QLatin1String(pair.dark));
}

// The template is saved before being applied, so each later apply_scheme can resolve it again for
// the new scheme.
void themed(QWidget* widget, const QString& style_template) {
  widget->setProperty(kTemplateProperty, style_template);
  widget->setStyleSheet(resolve_template(style_template));
}

// Rich text is forced because the resolved template is set as label text and may carry markup such
// as the spans from highlighted_html.
void themed_text(QLabel* label, const QString& text_template) {
  label->setTextFormat(Qt::RichText);
  label->setProperty(kTextTemplateProperty, text_template);
  label->setText(resolve_template(text_template));
}

// Caps a corner radius at half the height: radius 18 on height 28 gives 14; on height 40 it stays
// 18.
int fitted_radius(int radius, int height) { return std::min(radius, height / 2); }

// ---- PillSegment ---------------------------------------------------------------

PillSegment::PillSegment(QWidget* parent, const std::vector<QString>& values,
                         std::function<void(const QString&)> command)
    : QFrame(parent), values_(values), command_(std::move(command)) {
  // The frame is 28 + 2 × 4 = 36 tall. Inside the rim the buttons get radius min(18 − 4, 14) = 14.
  // height() already reads 36 from setFixedHeight, so the outer radius stays 18.
  constexpr int kRim = 4, kSegmentHeight = 28, kRadius = 18;
  setObjectName(QStringLiteral("twkd_pill"));
  setFixedHeight(kSegmentHeight + 2 * kRim);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kRim, kRim, kRim, kRim);
  row->setSpacing(2);
  const int inner = fitted_radius(kRadius - kRim, kSegmentHeight);
  themed(this,
         QStringLiteral("#twkd_pill { background: %1; border: none; border-radius: %2; }"
                        "#twkd_pill QPushButton { background: %1; color: %3; border: none;"
                        " border-radius: %4; padding: 0 12px; font-size: 13px; }"
                        "#twkd_pill QPushButton:hover { background: %5; }"
                        "#twkd_pill QPushButton:checked, #twkd_pill QPushButton:checked:hover"
                        " { background: %6; }"
                        "#twkd_pill QPushButton:disabled { color: %7; }"
                        "#twkd_pill QPushButton:focus { border: 2px solid %8; }")
             .arg(pair_css(kSurface), px(fitted_radius(kRadius, height())), pair_css(kInk), px(inner),
                  pair_css(kHover), pair_css(kSurfaceHi), pair_css(kMuted), pair_css(kFocusRing)));
  // values_ and buttons_ share indices; each button's click passes its own index to on_click. No
  // button starts checked.
  for (int i = 0; i < static_cast<int>(values_.size()); ++i) {
    auto* b = new QPushButton(values_[i], this);
    b->setCheckable(true);
    b->setFixedHeight(kSegmentHeight);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);
    connect(b, &QPushButton::clicked, this, [this, i] { on_click(i); });
    row->addWidget(b);
    buttons_.push_back(b);
  }
}

// Returns the first checked button's value, or an empty string when none is checked (as before any
// set).
QString PillSegment::get() const {
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i]->isChecked()) return values_[i];
  }
  return {};
}

// A value not in values_ unchecks every button. Duplicate values would all be checked.
void PillSegment::set(const QString& value) {
  for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(values_[i] == value);
}

// Rearranges the same buttons into a grid. Only the button text changes, so get, set and picked
// still work with values_. Buttons beyond the labels keep their text. Five buttons in 2 columns
// give 3 rows, 3 × 28 + 2 × 2 + 8 = 96 tall.
void PillSegment::set_labels(const std::vector<QString>& labels, int columns) {
  constexpr int kRim = 4, kSegmentHeight = 28, kGap = 2;
  columns = std::max(1, columns);
  // A widget holds only one layout, so the old one must go before the grid can be installed. The
  // buttons belong to this frame, not to the layout, so they survive.
  delete layout();
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(kRim, kRim, kRim, kRim);
  grid->setSpacing(kGap);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (i < labels.size()) buttons_[i]->setText(labels[i]);
    grid->addWidget(buttons_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
  const int rows = (static_cast<int>(buttons_.size()) + columns - 1) / columns;
  setFixedHeight(rows * kSegmentHeight + (rows - 1) * kGap + 2 * kRim);
}

// Checking first makes get() already return the new value inside slots on picked and inside the
// command. The signal fires before the command.
void PillSegment::on_click(int index) {
  set(values_[index]);
  Q_EMIT picked(values_[index]);
  if (command_) command_(values_[index]);
}

// ---- factories ------------------------------------------------------------------

QPushButton* icon_button(QWidget* parent, const QString& text, Command command, int size,
                         int font_size, Pair fg, Pair text_color) {
  auto* b = new QPushButton(text, parent);
  // Half the size as radius makes the square button round.
  b->setFixedSize(size, size);
  b->setCursor(Qt::PointingHandCursor);
  themed(b, QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                           " border-radius: %3; font-size: %4; padding: 0; }"
                           "QPushButton:hover { background: %5; }"
                           "QPushButton:disabled { color: %6; }"
                           "QPushButton:focus { border: 2px solid %7; }")
                .arg(pair_css(fg), pair_css(text_color), px(size / 2), px(font_size),
                     pair_css(kHover), pair_css(kFaint), pair_css(kFocusRing)));
  keyboard_focus_only(b);
  connect_command(b, std::move(command));
  return b;
}

PillSegment* pill_segment(QWidget* parent, const std::vector<QString>& values,
                          std::function<void(const QString&)> command) {
  return new PillSegment(parent, values, std::move(command));
}

QPushButton* primary_button(QWidget* parent, const QString& text, Command command,
                            const Options& options) {
  auto* b = new QPushButton(text, parent);
  const int height = apply_button_options(b, options);
  b->setCursor(Qt::PointingHandCursor);
  themed(b, QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                           " border-radius: %3; padding: 0 %7; font-size: 13px; }"
                           "QPushButton:hover { background: %4; }"
                           "QPushButton:disabled { background: %5; color: %6; }"
                           "QPushButton:focus { border: 2px solid %8; }")
                .arg(pair_css(kInk), pair_css(kSurface), px(fitted_radius(18, height)),
                     pair_css(kPrimaryHover), pair_css(kFaint), pair_css(kSurface),
                     side_padding(options, 16), pair_css(kFocusRing)));
  keyboard_focus_only(b);
  connect_command(b, std::move(command));
  return b;
}

QPushButton* quiet_button(QWidget* parent, const QString& text, Command command,
                          const Options& options) {
  auto* b = new QPushButton(text, parent);
  const int height = apply_button_options(b, options);
  b->setCursor(Qt::PointingHandCursor);
  themed(b,
         QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                        " border-radius: %3; padding: 0 %6; font-size: 13px; }"
                        "QPushButton:hover { background: %4; }"
                        "QPushButton:disabled { color: %5; }"
                        "QPushButton:focus { border: 2px solid %7; }")
             .arg(pair_css(kSurface), pair_css(kInk), px(fitted_radius(18, height)), pair_css(kHover),
                  pair_css(kMuted), side_padding(options, 12), pair_css(kFocusRing)));
  keyboard_focus_only(b);
  connect_command(b, std::move(command));
  return b;
}

// Cards use a fixed 16px radius whatever height they are given.
QFrame* card(QWidget* parent, const Options& options) {
  auto* f = new QFrame(parent);
  f->setObjectName(QStringLiteral("twkd_card"));
  if (options.width) f->setFixedWidth(*options.width);
  if (options.height) f->setFixedHeight(*options.height);
  themed(f, QStringLiteral("#twkd_card { background: %1; border: none; border-radius: 16px; }"
                           "#twkd_card:focus { border: 2px solid %2; }")
                .arg(pair_css(kSurface), pair_css(kFocusRing)));
  return f;
}

// Plain text, so a heading never reads its text as markup; body labels do the same.
QLabel* heading(QWidget* parent, const QString& text, int size, const Options& options) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  apply_label_options(l, options);
  themed(l, label_style(kInk, size, true));
  return l;
}

QLabel* body(QWidget* parent, const QString& text, int size, Pair color, const Options& options) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  apply_label_options(l, options);
  themed(l, label_style(color, size, false));
  return l;
}

}  // namespace tarnwick::ui

#include "theme.moc"
