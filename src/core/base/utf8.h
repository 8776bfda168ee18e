#pragma once
// UTF-8 helpers shared by every module. Text crosses module boundaries as UTF-8
// std::string; every length, position and width is counted in code points, and
// these helpers are the one place that converts and counts. Pure functions,
// thread-safe. Malformed input never fails: each bad byte decodes to U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point starting at s[i] and advances i past it. A malformed
// or truncated sequence, an overlong form, a surrogate or a value beyond
// U+10FFFF yields U+FFFD and advances by one byte.
char32_t next(std::string_view s, std::size_t& i);

// True when the whole text is well-formed UTF-8.
bool valid(std::string_view s);

// Appends the UTF-8 form of c (surrogates and values beyond U+10FFFF as U+FFFD).
void append(std::string& out, char32_t c);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Number of code points (each malformed byte counts as one).
std::size_t length(std::string_view s);

// The product's white-space set: U+0009..U+000D, U+001C..U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. U+FEFF and U+200B are not white space.
constexpr bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The product's word characters: a letter (general category L), a decimal
// digit, letter number or other number (Nd, Nl, No) of any script, or "_".
// Unlike ICU's \w this excludes combining marks, U+200C/U+200D and circled
// letters, and includes superscript and circled digits. Use it (spelled out)
// wherever a rule speaks of word characters.
bool is_word(char32_t c);

// The product's digits: any Unicode decimal digit (general category Nd).
bool is_digit(char32_t c);

// Byte length of the product white-space character that starts at s[i], or 0
// when the code point there is not white space (or i is at the end).
std::size_t space_at(std::string_view s, std::size_t i);

// Removes product white space from both ends / the start / the end.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::u32string strip(std::u32string_view s);

// Replaces malformed sequences by U+FFFD so the result is valid UTF-8.
std::string sanitize(std::string_view s);

}  // namespace tarnwick::core::utf8
