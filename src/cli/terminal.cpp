/*
 * Filters document text for the terminal and adds bold markers. Every function first decodes the
 * UTF-8 text and drops control characters. emphasized then wraps the highlight spans found in that
 * filtered text, so the escapes it adds are the only ones in its output.
 */
#include "cli/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/text/highlight.h"
#include "core/base/utf8.h"

namespace tarnwick::cli {
namespace {

constexpr const char* kBoldOn = "\x1b[1m";
constexpr const char* kBoldOff = "\x1b[22m";

bool is_control(char32_t c) {
  // Line feed and tab pass through; callers that need a single line, like the error printer in
  // main, replace them.
  if (c == U'\n' || c == U'\t') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = core::utf8::next(text, i);
    if (!is_control(c)) core::utf8::append(out, c);
  }
  return out;
}

Style Style::for_stdout() {
  Style style;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Bold needs all three: standard output is a terminal, NO_COLOR is unset or empty, and TERM is
  // not "dumb".
  style.bold = isatty(STDOUT_FILENO) == 1 && !(no_color && *no_color) &&
               !(term && std::strcmp(term, "dumb") == 0);
  return style;
}

std::string emphasized(std::string_view text, const std::vector<std::string>& terms, Style style) {
  const std::string safe = terminal_safe(text);
  if (!style.bold) return safe;
  std::string out;
  std::size_t at = 0;
  // The spans are computed on `safe` rather than `text`, so their offsets index the same string
  // that is copied.
  for (const auto& span : core::highlight_spans(safe, terms)) {
    out.append(safe, at, span.begin - at);
    out += kBoldOn;
    out.append(safe, span.begin, span.length);
    out += kBoldOff;
    at = span.begin + span.length;
  }
  out.append(safe, at);
  return out;
}

std::string fit_width(std::string_view text, std::size_t width) {
  if (width == 0 || core::utf8::length(text) <= width) return std::string(text);
  std::string out;
  std::size_t i = 0;
  // Keeps width - 1 code points to leave room for the "~": width 5 turns "abcdefg" into "abcd~".
  for (std::size_t n = 0; n + 1 < width && i < text.size(); ++n) {
    core::utf8::append(out, core::utf8::next(text, i));
  }
  return out + "~";
}

}  // namespace tarnwick::cli
