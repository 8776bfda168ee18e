/*
 * Decodes, encodes, counts and trims UTF-8 text, with next as the single decoder that valid,
 * length, to_u32, sanitize and the strip functions go through, so they all judge malformed bytes
 * alike. The white-space and word tests classify decoded code points, ASCII by hand and the rest
 * through ICU's general categories.
 */
#include "core/base/utf8.h"

#include <unicode/uchar.h>

namespace tarnwick::core::utf8 {

char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // C0, C1 and F5-FF can only start overlong or out-of-range forms, so they fall to the
  // replacement branch at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms such as E0 80 80 decode below `min` and are rejected. Every failure advances by
  // one byte, so the next byte is examined on its own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = next(s, i);
    // A genuine U+FFFD is three bytes long; a one-byte step means a bad byte.
    if (c == kReplacement && i - start == 1) return false;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    append(out, kReplacement);
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count bounds the number of code points.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next(s, i));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      next(s, i);
    }
    // A bad byte counts as one code point because next stepped over just that byte.
    ++n;
  }
  return n;
}

namespace {

// Byte offset just past the leading white space.
std::size_t skip_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // The scan decodes into j and commits it only for a space, so i stops at the first byte of
    // content.
    if (!is_space(next(s, j))) break;
    i = j;
  }
  return i;
}

// Byte offset just past the last non-white-space code point. Trailing ASCII is
// judged backwards; past a non-ASCII byte the text is scanned forwards so
// malformed bytes are judged exactly as `next` judges them.
std::size_t end_of_content(std::string_view s, std::size_t from) {
  std::size_t j = s.size();
  while (j > from && static_cast<unsigned char>(s[j - 1]) < 0x80 &&
         is_space(static_cast<unsigned char>(s[j - 1])))
    --j;
  // A non-ASCII last byte may end a multi-byte space or be a stray byte, and only forward decoding
  // can tell these apart. For 61 62 C2 A0 the scan sets end to 2 after 'b' and leaves it there,
  // since C2 A0 decodes to U+00A0.
  if (j == from || static_cast<unsigned char>(s[j - 1]) < 0x80) return j;
  std::size_t end = from;
  std::size_t i = from;
  while (i < s.size()) {
    const char32_t c = next(s, i);
    if (!is_space(c)) end = i;
  }
  return end;
}

}  // namespace

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c > 0x10FFFF) return false;
  // U_GC_L_MASK covers all letter categories, and U_GC_N_MASK covers Nd, Nl and No.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_space(b0) ? 1 : 0;
  // Every non-ASCII white-space character is a two- or three-byte sequence
  // led by C2, E1, E2 or E3; anything else (malformed bytes included) is not.
  if (b0 != 0xC2 && (b0 < 0xE1 || b0 > 0xE3)) return 0;
  std::size_t j = i;
  const char32_t c = next(s, j);
  return is_space(c) ? j - i : 0;
}

std::string strip(std::string_view s) {
  const std::size_t b = skip_leading_space(s);
  return std::string(s.substr(b, end_of_content(s, b) - b));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(skip_leading_space(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, end_of_content(s, 0))); }

std::u32string strip(std::u32string_view s) {
  std::size_t b = 0;
  // The input is already decoded here, so both ends can be trimmed directly.
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string sanitize(std::string_view s) {
  // Valid input is copied unchanged. Otherwise each byte that next rejects becomes the three-byte
  // U+FFFD, so the output may be longer than the input.
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) append(out, next(s, i));
  return out;
}

}  // namespace tarnwick::core::utf8
