// The RTF reader recovers the prose of a file by dropping control words and
// groups. It is deliberately not a full RTF parser: the steps below run in a
// fixed order over the whole text, each a plain left-to-right scan.

#include <unicode/uchar.h>

#include "core/base/utf8.h"
#include "core/readers/reader_support.h"
#include "core/readers/text_readers.h"

namespace tarnwick::core {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A word character: a letter or number of any script, or "_".
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '_';
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// True when no word character starts at s[i].
bool word_boundary_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  return !is_word_char(utf8::next(s, i));
}

// \'hh becomes the character with that code point, whatever the code page.
std::string replace_hex_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == '\'' && is_hex(s[i + 2]) &&
        is_hex(s[i + 3])) {
      utf8::append(out, static_cast<char32_t>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// \par and \pard, not followed by a word character, become line feeds.
std::string replace_paragraph_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.substr(i + 1, 3) == "par") {
      const std::size_t after = i + 4;
      if (after < s.size() && s[after] == 'd' && word_boundary_at(s, after + 1)) {
        out.push_back('\n');
        i = after;
        continue;
      }
      if (word_boundary_at(s, after)) {
        out.push_back('\n');
        i = after - 1;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "{\*" up to and including the first "}" goes (the destinations that hold no
// prose); with nested groups only the part up to the first "}" goes.
std::string remove_ignorable_groups(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find("{\\*", i);
    if (open == std::string_view::npos) break;
    const std::size_t close = s.find('}', open + 3);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    i = close + 1;
  }
  out.append(s.substr(i));
  return out;
}

// A control word (backslash and ASCII letters), an optional minus sign, its
// digits and at most one following white-space character go.
std::string remove_control_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size() || !is_ascii_letter(s[i + 1])) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && is_ascii_letter(s[j])) ++j;
    if (j < s.size() && s[j] == '-') ++j;
    while (j < s.size()) {
      std::size_t k = j;
      if (!is_decimal_digit(utf8::next(s, k))) break;
      j = k;
    }
    if (j < s.size()) {
      std::size_t k = j;
      if (utf8::is_space(utf8::next(s, k))) j = k;
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string strip_rtf(std::string_view raw) {
  std::string s = replace_hex_escapes(raw);
  s = replace_paragraph_marks(s);
  s = remove_ignorable_groups(s);
  s = remove_control_words(s);
  std::erase_if(s, [](char c) { return c == '{' || c == '}'; });
  return s;
}

Extracted read_rtf(const std::filesystem::path& path, std::uint64_t limit) {
  return single_block_document(path, squash(strip_rtf(read_text(path, limit))));
}

}  // namespace tarnwick::core
