#pragma once
// Random text for the fuzz-style tests of the text rules and the chunker:
// Markdown and sentence punctuation, every kind of white space (the product's
// and the characters only other definitions count as white space), letters
// that fold to ASCII or not, combining marks, digits and numbers of other
// scripts, supplementary characters and malformed UTF-8.

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tarnwick::fuzz {

// Conversions and compilation for the ICU regex references.
inline icu::UnicodeString to_icu(std::string_view s) {
  icu::UnicodeString out;
  for (char32_t c : core::utf8::to_u32(s)) out.append(static_cast<UChar32>(c));
  return out;
}

inline std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

inline std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern, uint32_t flags = 0) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, parse, status));
  EXPECT_TRUE(U_SUCCESS(status)) << pattern << ": " << u_errorName(status);
  return p;
}

// The product's white-space set as the inside of a regex character class.
inline const std::string kSpaceSet =
    "\\t-\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
inline const std::string kSpace = "[" + kSpaceSet + "]";
inline const std::string kNonSpace = "[^" + kSpaceSet + "]";
// Word characters: letters and numbers of any script, and the underscore.
inline const std::string kWordSet = "\\p{L}\\p{N}_";

inline std::string random_text(std::mt19937& rng, int max_pieces) {
  static const std::vector<std::string> pieces = {
      // ASCII building blocks
      "a", "b", "e", "x", "Z", "A", "The", "word", "INTRO", "NOTE", "R&D", "1", "42", "0", ".", "!",
      "?", ",", ";", ":", "'", "\"", "(", ")", "[", "]", "*", "**", "_", "__", "`", "```", "~~~",
      "#", "## ", "# ", "####### ", ">", "> ", "-", "- ", "+ ", "1. ", "12) ", "100. ", "![", "](",
      "/", "&", "=", "===", "---", " * * *", ". A", "! \"", "? (",
      // white space, the product's and not
      " ", " ", " ", "  ", "\t", "\n", "\n", "\n\n", "\n \n", "\r\n", "\x0b", "\x0c", "\x1c",
      "\x1f", "\u0085", "\u00A0", "\u1680", "\u2003", "\u200A", "\u2028", "\u2029", "\u202F",
      "\u205F", "\u3000", "\u200B", "\uFEFF", "\u180E",
      // letters and marks
      "\u2019", "\u2018", "\u201C", "\u0301", "\u0308", "\u0327", "\u00E9", "\u00C9", "\u00DF",
      "\u00D8", "\u0130", "\u01C4", "\uFB01", "\uFF26", "\u216B", "\u03A3", "\u03B1", "\u0391",
      "\u03C2", "\U0001D6BA", "\u0391\u03A3", "\u03A3.", "^", "\u00AD", "\u00B7", "\u0416",
      "\u4E2D", "\u3042", "\u05D0", "\u0627", "\u200C", "\u200D", "\u24B6", "\u212A", "\u1E9E",
      // digits and numbers
      "\u00B2", "\u00BD", "\u2460", "\u0661", "\u0967", "\uFF11", "\u2122", "\U0001D7CE",
      // other planes, specials
      "\U0001F600", "\U00010400", "\uFFFD", "\uFDFA", std::string(1, '\0'),
      // malformed UTF-8
      "\xFF", "\xC2", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80"};
  std::uniform_int_distribution<int> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_int_distribution<uint32_t> bmp(0x80, 0xFFFD);
  std::uniform_int_distribution<uint32_t> astral(0x10000, 0x10FFFF);
  std::string out;
  const int n = count(rng);
  for (int k = 0; k < n; ++k) {
    const int what = kind(rng);
    if (what == 0) {
      uint32_t c = bmp(rng);
      if (c >= 0xD800 && c <= 0xDFFF) c = 0x2019;
      core::utf8::append(out, c);
    } else if (what == 1) {
      core::utf8::append(out, astral(rng));
    } else {
      out += pieces[pick(rng)];
    }
  }
  return out;
}

}  // namespace tarnwick::fuzz
