#pragma once
// What the command-line tool writes for people: text taken from documents
// made safe for a terminal, and query terms shown in bold where that is
// wanted. Documents may hold escape sequences that would retitle the window,
// write the clipboard or worse, so no control character of theirs reaches the
// output. Pure functions; `Style` is decided once at start-up.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

// `text` without control characters: C0 (U+0000..U+001F) but line feed and
// tab, DEL (U+007F) and C1 (U+0080..U+009F). Malformed UTF-8 becomes U+FFFD.
std::string terminal_safe(std::string_view text);

// How query terms are shown: in bold on a terminal unless NO_COLOR is set (to
// anything but the empty text) or TERM is "dumb"; plainly everywhere else.
struct Style {
  bool bold = false;

  // Decided from standard output and the environment.
  static Style for_stdout();
};

// `text` made terminal-safe, with every word matching one of `terms` (see
// core::highlight_spans) wrapped in bold on and off when `style.bold`.
std::string emphasized(std::string_view text, const std::vector<std::string>& terms, Style style);

// `text` cut to at most `width` code points, with "~" as its last character
// when it was longer (for a line that must not wrap).
std::string fit_width(std::string_view text, std::size_t width);

}  // namespace tarnwick::cli
