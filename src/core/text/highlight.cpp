#include "core/text/highlight.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/text/text.h"
#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Characters that may belong to one written word: the word characters, the
// apostrophes a token may hold, and the combining marks that normalising drops.
bool in_word(char32_t c) {
  if (utf8::is_word(c) || is_apostrophe(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

}  // namespace

std::vector<TextSpan> highlight_spans(std::string_view text,
                                      const std::vector<std::string>& terms) {
  std::vector<TextSpan> spans;
  if (terms.empty()) return spans;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    if (!in_word(c)) continue;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t j = end;
      if (!in_word(utf8::next(text, j))) break;
      end = j;
    }
    i = end;
    // Quotes around a word are not part of it.
    while (start < end && (text[start] == '\'' || text.substr(start, 3) == "\u2019")) {
      start += text[start] == '\'' ? 1 : 3;
    }
    while (end > start &&
           (text[end - 1] == '\'' || (end >= start + 3 && text.substr(end - 3, 3) == "\u2019"))) {
      end -= text[end - 1] == '\'' ? 1 : 3;
    }
    if (start >= end) continue;
    const auto tokens = tokenize(text.substr(start, end - start));
    if (tokens.size() == 1 && std::find(terms.begin(), terms.end(), tokens[0]) != terms.end()) {
      spans.push_back({start, end - start});
    }
  }
  return spans;
}

}  // namespace tarnwick::core
