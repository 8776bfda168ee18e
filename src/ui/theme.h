#pragma once
// The desktop interface's design tokens and the seven widget factories every
// window is built from.
//
// Colours are (light, dark) pairs. A widget styled through `themed` keeps its
// style sheet as a template in which each colour is written as `pair_css(...)`;
// `set_appearance` resolves every template for the scheme now in force and
// re-applies it, together with the application palette, to every widget that
// exists. No window repaints by hand.
//
// Everything here runs on the interface thread only.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::ui {

// A colour token: the value shown in light mode and the one shown in dark
// mode. A single colour is a pair of two equal values.
struct Pair {
  const char* light;
  const char* dark;
  constexpr Pair(const char* both) : light(both), dark(both) {}  // NOLINT: implicit on purpose
  constexpr Pair(const char* l, const char* d) : light(l), dark(d) {}
};

inline constexpr Pair BG{"#EDE8DE", "#20262E"};
inline constexpr Pair kSurface{"#F6F2E9", "#2E3742"};
inline constexpr Pair kSurfaceHi{"#FDFBF6", "#3A4552"};
inline constexpr Pair kHover{"#E7E0D0", "#46525F"};
inline constexpr Pair kInk{"#33475C", "#E9E6DC"};
inline constexpr Pair kMuted{"#8C96A2", "#8E9AA8"};
inline constexpr Pair kFaint{"#B3A99A", "#5E6B79"};
inline constexpr Pair kAccent{"#3E6B9B", "#7FA8D6"};

inline constexpr const char* kSuccess = "#3E9B6C";
inline constexpr const char* kWarn = "#D98A3D";
inline constexpr const char* kError = "#C24C3F";

// Hover fill of primary buttons; not a named token of the set.
inline constexpr Pair kPrimaryHover{"#22303F", "#D8D3C4"};

// The appearance modes in the order the appearance button cycles them.
inline constexpr std::array<const char*, 3> kAppearances = {"system", "light", "dark"};

// Mode -> glyph of the appearance button.
const std::map<std::string, std::string>& appearance_glyph();

// A stored appearance that is not one of kAppearances counts as "system".
std::string normalize_appearance(const std::string& mode);

// ---- appearance -----------------------------------------------------------

// Sets the mode ("system", "light" or "dark"; anything else counts as
// "system"), decides the scheme and re-applies palette and every themed style
// sheet. "system" follows the desktop's preference (the portal's colour-scheme
// setting over D-Bus, else the palette the desktop gave the application) and
// keeps following it while it changes.
void set_appearance(const std::string& mode);

// The mode last set (default "system") and whether the dark values are shown.
const std::string& appearance();
bool is_dark();

// The colour of a pair in the scheme now in force.
QString resolve(Pair pair);

// The template text of a pair inside a themed style sheet.
QString pair_css(Pair pair);

// Gives `widget` a style sheet template (colours written with pair_css) and
// applies it for the current scheme; re-applied on every appearance change.
void themed(QWidget* widget, const QString& style_template);

// Gives a rich-text label a text template whose inline colours are written with
// pair_css; the text is resolved for the current scheme and again on every
// appearance change.
void themed_text(QLabel* label, const QString& text_template);

// The outline every focusable control shows while it has the keyboard focus.
inline constexpr Pair kFocusRing = kAccent;

// ---- factories --------------------------------------------------------------

// Further widget options that the factories pass through unchanged.
struct Options {
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;
  std::optional<int> wrap_length = std::nullopt;
};

using Command = std::function<void()>;

// A one-of-n segmented selector; see `pill_segment`.
class PillSegment : public QFrame {
  Q_OBJECT

 public:
  PillSegment(QWidget* parent, const std::vector<QString>& values,
              std::function<void(const QString&)> command);

  // The selected value, or empty when no segment is selected.
  QString get() const;
  // Selects the segment of `value`; a value that is none of the segments
  // leaves no segment selected. Calls no command.
  void set(const QString& value);
  const std::vector<QString>& values() const { return values_; }
  // Shows `labels` (one per value, in order) on the segments instead of the
  // values, laid out in `columns` columns; get, set and the command keep
  // using the values.
  void set_labels(const std::vector<QString>& labels, int columns);
  QPushButton* segment(int index) const { return buttons_.at(index); }

 Q_SIGNALS:
  // The user picked a segment.
  void picked(const QString& value);

 private:
  void on_click(int index);

  std::vector<QString> values_;
  std::vector<QPushButton*> buttons_;
  std::function<void(const QString&)> command_;
};

// A round push button showing one glyph: `size` square, radius size/2 rounded down.
QPushButton* icon_button(QWidget* parent, const QString& text, Command command, int size = 44,
                         int font_size = 17, Pair fg = kSurface, Pair text_color = kInk);

PillSegment* pill_segment(QWidget* parent, const std::vector<QString>& values,
                          std::function<void(const QString&)> command = {});

// The one prominent button of a window: kInk fill, kSurface text, radius 18.
QPushButton* primary_button(QWidget* parent, const QString& text, Command command,
                            const Options& options = {});

// Every other push button: kSurface fill, kHover on hover, kInk text, radius 18.
QPushButton* quiet_button(QWidget* parent, const QString& text, Command command,
                          const Options& options = {});

// A rounded frame (radius 16) filled with kSurface.
QFrame* card(QWidget* parent, const Options& options = {});

// A bold kInk label anchored at the left.
QLabel* heading(QWidget* parent, const QString& text, int size = 15, const Options& options = {});

// A regular label anchored at the left, every line justified left.
QLabel* body(QWidget* parent, const QString& text, int size = 13, Pair color = kMuted,
             const Options& options = {});

// The corner radius a push button of `height` can show: a radius over half the
// height would be dropped by the style engine, so it is capped there.
int fitted_radius(int radius, int height);

}  // namespace tarnwick::ui
