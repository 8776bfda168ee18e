// Random-text tests of the text rules: none of them may crash
// or loop on any input, and the hand-written scanners must give exactly what
// the rules' regular expressions give. The references below run those
// expressions through ICU's regex engine, with the product's own white-space,
// word and digit classes spelled out (ICU's \s, \w and \d differ from them).

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fuzz_text.h"
#include "core/text/text.h"
#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;
using Strings = std::vector<std::string>;

using fuzz::compile;
using fuzz::from_icu;
using fuzz::to_icu;

UnicodeString replace_all(const RegexPattern& p, const UnicodeString& text, const char* with) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(p.matcher(text, status));
  UnicodeString out = m->replaceAll(UnicodeString(with), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

// NFKD, drop combining marks, full lower case: straight over the whole text.
std::string reference_normalize(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  const UnicodeString d = nfkd->normalize(to_icu(text), status);
  UnicodeString kept;
  for (int32_t k = 0; k < d.length();) {
    const UChar32 c = d.char32At(k);
    k += U16_LENGTH(c);
    if (u_getCombiningClass(c) == 0) kept.append(c);
  }
  kept.toLower(icu::Locale::getRoot());
  return from_icu(kept);
}

Strings reference_tokenize(std::string_view text) {
  static const auto word = compile("[a-z0-9][a-z0-9'\\x{2019}_]*");
  const UnicodeString s = UnicodeString::fromUTF8(reference_normalize(text));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(word->matcher(s, status));
  Strings out;
  while (m->find()) out.push_back(from_icu(m->group(status)));
  return out;
}

Strings reference_sentences(std::string_view text) {
  static const auto split =
      compile("(?<=[.!?])" + fuzz::kSpace + "+(?=[A-Z\"'(\\[])|\\n{2,}", UREGEX_UNIX_LINES);
  const UnicodeString s = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(split->matcher(s, status));
  Strings out;
  int32_t from = 0;
  auto emit = [&](int32_t to) {
    UnicodeString piece;
    s.extract(from, to - from, piece);
    const std::string stripped = utf8::strip(from_icu(piece));
    if (!stripped.empty()) out.push_back(stripped);
  };
  while (m->find()) {
    emit(m->start(status));
    from = m->end(status);
  }
  emit(s.length());
  return out;
}

std::string reference_plain_text(std::string_view text) {
  const std::string S = fuzz::kSpace, N = fuzz::kNonSpace;
  const uint32_t ml = UREGEX_MULTILINE | UREGEX_UNIX_LINES;
  static const std::vector<std::pair<std::unique_ptr<RegexPattern>, const char*>> rules = [&] {
    std::vector<std::pair<std::unique_ptr<RegexPattern>, const char*>> r;
    r.emplace_back(compile("^[ \\t]{0,3}(?:```|~~~).*$", ml), "");
    r.emplace_back(compile("^[ \\t]{0,3}(?:[-*_][ \\t]*){3,}$", ml), "");
    r.emplace_back(compile("^[ \\t]{0,3}#{1,6}[ \\t]+", ml), "");
    r.emplace_back(compile("^[ \\t]{0,3}>+[ \\t]?", ml), "");
    r.emplace_back(compile("^[ \\t]{0,8}(?:[-*+]|\\p{Nd}{1,2}[.)])[ \\t]+", ml), "");
    r.emplace_back(compile("!\\[([^\\]\\n]*)\\]\\([^)" + fuzz::kSpaceSet + "]*[^)]*\\)"), "$1");
    r.emplace_back(compile("\\[([^\\]\\n]+)\\]\\([^)" + fuzz::kSpaceSet + "]*[^)]*\\)"), "$1");
    r.emplace_back(compile("(\\*\\*|__)(?=" + N + ")(.+?)(?<=" + N + ")\\1",
                           UREGEX_DOTALL | UREGEX_UNIX_LINES),
                   "$2");
    r.emplace_back(compile("(?<![" + fuzz::kWordSet + "*])\\*(?=" + N + ")([^*\\n]+?)(?<=" + N +
                           ")\\*(?![" + fuzz::kWordSet + "*])"),
                   "$1");
    r.emplace_back(compile("(?<![" + fuzz::kWordSet + "_])_(?=" + N + ")([^_\\n]+?)(?<=" + N +
                           ")_(?![" + fuzz::kWordSet + "_])"),
                   "$1");
    r.emplace_back(compile("`+([^`\\n]+?)`+"), "$1");
    r.emplace_back(compile(S + "+"), " ");
    return r;
  }();
  UnicodeString s = to_icu(text);
  for (const auto& [pattern, with] : rules) s = replace_all(*pattern, s, with);
  return utf8::strip(from_icu(s));
}

TEST(TextFuzz, MatchesTheRegexDefinitions) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = fuzz::random_text(rng, round % 7 == 0 ? 200 : 40);
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(normalize(text), reference_normalize(text));
    ASSERT_EQ(tokenize(text), reference_tokenize(text));
    ASSERT_EQ(sentences(text), reference_sentences(text));
    ASSERT_EQ(plain_text(text), reference_plain_text(text));
    const std::string clipped = clip(text, round % 50);
    if (utf8::length(text) > static_cast<std::size_t>(round % 50)) {
      ASSERT_LE(utf8::length(clipped), static_cast<std::size_t>(round % 50) + 1);
      ASSERT_TRUE(clipped.ends_with("\u2026"));
    } else {
      ASSERT_EQ(clipped, text);
    }
    (void)content_terms(text);
  }
}

// Text wholly in ASCII takes byte-wise paths of its own (plain_text's rules
// over bytes, normalize eight bytes at a time): the same random Markdown with
// every non-ASCII byte dropped, long and short, against the same references.
TEST(TextFuzz, AsciiTextMatchesTheRegexDefinitions) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string text = fuzz::random_text(rng, round % 7 == 0 ? 200 : 40);
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(normalize(text), reference_normalize(text));
    ASSERT_EQ(plain_text(text), reference_plain_text(text));
    ASSERT_EQ(tokenize(text), reference_tokenize(text));
  }
  // Every ASCII byte at every offset within eight, before and after a
  // non-ASCII run and a capital sigma.
  std::string every;
  for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
  for (int shift = 0; shift < 8; ++shift) {
    const std::string pad(static_cast<std::size_t>(shift), 'Q');
    for (const std::string& text : {pad + every, pad + every + "\u00C9" + every,
                                    pad + "\u03A3" + every + "\u039F\u03A3" + every}) {
      ASSERT_EQ(normalize(text), reference_normalize(text)) << "shift " << shift;
    }
  }
}

TEST(TextFuzz, EveryCodePointFoldsAsIcuFoldsIt) {
  // Each code point of the first three planes, alone and between two letters,
  // one 256-code-point page per text.
  for (char32_t page = 0; page < 0x300; ++page) {
    if (page >= 0xD8 && page <= 0xDF) continue;  // surrogates never decode
    std::string text;
    for (char32_t c = page << 8; c < ((page + 1) << 8); ++c) {
      text += "x";
      utf8::append(text, c);
      text += "Y ";
      utf8::append(text, c);
      text += " ";
    }
    ASSERT_EQ(normalize(text), reference_normalize(text)) << "page " << static_cast<int>(page);
    ASSERT_EQ(tokenize(text), reference_tokenize(text)) << "page " << static_cast<int>(page);
  }
}

}  // namespace
}  // namespace tarnwick::core
