#include "core/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

using Strings = std::vector<std::string>;

struct FoldCase {
  std::string input;
  std::string normalized;
  Strings tokens;
};

TEST(TextNormalize, FoldsCompatibilityFormsAccentsAndCase) {
  const std::vector<FoldCase> cases = {
      {"Café", "cafe", {"cafe"}},
      {"\uFB01le", "file", {"file"}},
      {"\uFF26\uFF55\uFF4C\uFF4C", "full", {"full"}},
      {"x²", "x2", {"x2"}},
      {"½", "1\u20442", {"1", "2"}},
      {"\u216B", "xii", {"xii"}},
      {"İstanbul", "istanbul", {"istanbul"}},
      {"Straße", "straße", {"stra", "e"}},
      {"Ørsted", "ørsted", {"rsted"}},
      {"Привет мир", "привет мир", {}},
      {"e-mail", "e-mail", {"e", "mail"}},
      {"3.14", "3.14", {"3", "14"}},
      {"x+y", "x+y", {"x", "y"}},
      {"foo_bar", "foo_bar", {"foo_bar"}},
      {"the students'", "the students'", {"the", "students'"}},
      {"'tis", "'tis", {"tis"}},
      {"don't", "don't", {"don't"}},
      {"don\u2019t", "don\u2019t", {"don\u2019t"}},
      {"\u01C4", "dz", {"dz"}},
      {"\u2460", "1", {"1"}},
      {"\u2122", "tm", {"tm"}},
      {"", "", {}},
      {"日本語のテキスト", "日本語のテキスト", {}},
      // A combining mark between letters disappears and joins them.
      {"cafe\u0301s", "cafes", {"cafes"}},
      // Upper case inside a plain ASCII token, and at its very end.
      {"HeLLo WORLD", "hello world", {"hello", "world"}},
      // A non-ASCII letter that folds to ASCII in the middle of a token.
      {"Ab\u00C9cd\u2019S", "abecd\u2019s", {"abecd\u2019s"}},
      // A right quote cannot start a token but continues one.
      {"\u2019x a\u2019", "\u2019x a\u2019", {"x", "a\u2019"}},
      // Malformed bytes read as U+FFFD and separate tokens.
      {"ab\xFF"
       "cd",
       "ab\uFFFDcd",
       {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.input), c.normalized) << c.input;
    EXPECT_EQ(tokenize(c.input), c.tokens) << c.input;
  }
}

TEST(TextNormalize, DontWithStraightAndCurlyApostropheAreDifferentTokens) {
  EXPECT_NE(tokenize("don't"), tokenize("don\u2019t"));
}

TEST(TextNormalize, CapitalSigmaTakesItsFinalFormFromContext) {
  // The only context-dependent lower-case rule: a word-final capital sigma.
  EXPECT_EQ(normalize("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(normalize("ΣΑ"), "σα");
  EXPECT_EQ(normalize("Caf\u00E9 ΟΔΟΣ x"), "cafe οδος x");
  EXPECT_EQ(tokenize("ΟΔΟΣ abc"), Strings{"abc"});
  // Letters and the case-ignorable ' . : carry the context; digits, spaces and
  // other punctuation cut it, wherever they stand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ΑΣ ΑΣ", "ας ας"}, {"ΑΣΑ", "ασα"},     {"ΑΣ.x", "ασ.x"},
      {"ΑΣ. x", "ας. x"}, {"1Σ", "1σ"},       {"Α'Σ", "α'ς"},
      {"aΣ", "aς"},       {"Σb", "σb"},       {"é ΑΣ é", "e ας e"},
      {"ΑΣ\u0301", "ας"}, {"x1ΑΣ2", "x1ας2"}, {"\U0001D6BAΑ\U0001D6BA", "σας"}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize(input), expected) << input;
}

TEST(TextTokenize, ForEachTokenMatchesTokenize) {
  const std::string text = "Hello, Wörld! It’s x² and ﬁle_NAMES 42.";
  Strings seen;
  for_each_token(text, [&](std::string_view t) { seen.emplace_back(t); });
  EXPECT_EQ(seen, tokenize(text));
  EXPECT_EQ(seen, (Strings{"hello", "world", "it\u2019s", "x2", "and", "file_names", "42"}));
}

TEST(TextContentTerms, DropsStopwordsAndSingleCharacters) {
  EXPECT_EQ(content_terms("What is the capital of France?"),
            (Strings{"what", "capital", "france"}));
  EXPECT_TRUE(content_terms("Is it a?").empty());
  EXPECT_TRUE(content_terms("Привет мир").empty());
  // Repeats and order are kept; a stopword only matches as a whole token.
  EXPECT_EQ(content_terms("Theory of the theory, X 7 ab"), (Strings{"theory", "theory", "ab"}));
  EXPECT_EQ(kStopwords.size(), 25u);
}

TEST(TextSentences, SplitsAfterTerminatorsBeforeOpenersAndAtBlankLines) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Hello world. This is it! Yes? no. Done.",
       {"Hello world.", "This is it!", "Yes? no.", "Done."}},
      {"Mr. Smith went.", {"Mr.", "Smith went."}},
      {"It cost 5. 10 more came.", {"It cost 5. 10 more came."}},
      {"line one\n\nline two", {"line one", "line two"}},
      {"a\n \nb", {"a\n \nb"}},
      {"He said. \u201CNo.\u201D", {"He said. \u201CNo.\u201D"}},
      {"Ends. \"Quoted\" then. 'Single' then. (Paren) then. [Bracket] end.",
       {"Ends.", "\"Quoted\" then.", "'Single' then.", "(Paren) then.", "[Bracket] end."}},
      // A line break inside a sentence stays; one after a full stop splits.
      {"one\ntwo.\nThree", {"one\ntwo.", "Three"}},
      // Product white space (U+001C, U+3000) counts; U+200B does not.
      {"A.\x1C"
       "B. C.\u3000D.\u200B"
       "E.",
       {"A.", "B.", "C.",
        "D.\u200B"
        "E."}},
      {"", {}},
      {" \n\n\n ", {}},
      {"x.\n\n\nY", {"x.", "Y"}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sentences(input), expected) << input;
}

TEST(TextPlain, StripsMarkdownInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a**b**c", "abc"},
      {"__init__", "init"},
      {"2 * 3 * 4 and a*b*c", "2 * 3 * 4 and a*b*c"},
      {"> > nested", "> nested"},
      {"> - item", "item"},
      {"100. hundred", "100. hundred"},
      {"1) first", "first"},
      {"12. twelve", "twelve"},
      {"         - nine spaces", "- nine spaces"},
      {"        - eight spaces", "eight spaces"},
      {"# Title ##", "Title ##"},
      {"####### seven", "####### seven"},
      {"#hashtag", "#hashtag"},
      {"Setext\n===", "Setext ==="},
      {"![alt text](img.png 'tip')", "alt text"},
      {"[link text](target)", "link text"},
      {"see ![](x.png) here", "see here"},
      {"[](empty) stays", "[](empty) stays"},
      {"***word***", "word"},
      {"- - -", ""},
      {"* * *\ntext", "text"},
      {"_ _ _", ""},
      {"```python\ncode here\n```", "code here"},
      {"   ~~~ info\nx\n    ```", "x ```"},
      {"*em* and _em_ and `code` and ``two``", "em and em and code and two"},
      {"snake_case_name and 2*3*4", "snake_case_name and 2*3*4"},
      {"**bold\nacross lines**", "bold across lines"},
      {"** not strong**", "** not strong**"},
      {"`unclosed code", "`unclosed code"},
      {"```a``` x", ""},
      {"text ```a``` x", "text a x"},
      {"[a [b](c) d", "a [b d"},
      {"[text](no close", "[text](no close"},
      {"  \t  spaced \n\n out \t ", "spaced out"},
      {"1. one\n2. two\n- three\n+ four", "one two three four"},
      // Digits of any script number a list item.
      {"\u0661\u0662) arabic-indic", "arabic-indic"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(plain_text(input), expected) << input;
}

TEST(TextPlain, WordAndSpaceClassesAreTheProductsOwn) {
  // A combining mark is no word character: the star after it opens emphasis.
  EXPECT_EQ(plain_text("e\u0301*x*"), "e\u0301x");
  // Superscript two and circled one are word characters: no emphasis.
  EXPECT_EQ(plain_text("\u00B2*x*"), "\u00B2*x*");
  EXPECT_EQ(plain_text("\u2460*x*"), "\u2460*x*");
  // A circled letter is not a word character.
  EXPECT_EQ(plain_text("\u24B6*x*"), "\u24B6x");
  // U+001C..U+001F and U+0085 are white space, U+200B and U+FEFF are not.
  EXPECT_EQ(plain_text("**\x1Fx**"), "** x**");
  EXPECT_EQ(plain_text("a\x1C\u0085b"), "a b");
  EXPECT_EQ(plain_text("**\u200Bx**"), "\u200Bx");
  EXPECT_EQ(plain_text("a\uFEFF b"), "a\uFEFF b");
}

TEST(TextClip, CutsOnWordBoundaries) {
  struct Case {
    std::string text;
    int width;
    std::string expected;
  };
  const std::string thirty(30, 'a');
  const std::vector<Case> cases = {
      {"alpha beta gamma delta", 10, "alpha beta…"},
      {"one two three, four five", 15, "one two three…"},
      {"word, word; word: wordy", 17, "word, word…"},
      {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefghij…"},
      {thirty + " supercalifragilistic words", 40, thirty + "…"},
      {"exactly ten", 11, "exactly ten"},
      {"", 0, ""},
      {"ab", 0, "…"},
      {"ab", -5, "…"},
      // A space at exactly 0.6 x width does not count.
      {"abc defghij", 5, "abc d…"},
      {"abcdef ghijklm", 10, "abcdef ghi…"},
      {"abcdefg hijklm", 10, "abcdefg…"},
      {"abcde fghijklm", 10, "abcde fghi…"},
      // Code points, not bytes.
      {"ééééé ééééé", 8, "ééééé…"},
      {"日本語日本語日本語", 4, "日本語日…"},
      // Trailing white space of the cut is stripped before the space search.
      {"abcdefgh  \t xyz", 10, "abcdefgh…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip(c.text, c.width), c.expected) << c.text << " / " << c.width;
    if (utf8::length(c.text) > static_cast<std::size_t>(std::max(c.width, 0))) {
      EXPECT_LE(utf8::length(clip(c.text, c.width)), static_cast<std::size_t>(c.width) + 1);
    }
  }
}

TEST(TextClasses, ProductClassesDifferFromIcuDefaults) {
  for (char32_t c : {U'\x1C', U'\x1F', U'\x85', U'\xA0', U'\u2007', U'\u3000', U'\t'})
    EXPECT_TRUE(utf8::is_space(c)) << static_cast<int>(c);
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\x1B', U'a'})
    EXPECT_FALSE(utf8::is_space(c)) << static_cast<int>(c);
  for (char32_t c :
       {U'a', U'Z', U'5', U'_', U'\u00E9', U'\u00B2', U'\u2460', U'\u216B', U'\u0663', U'\u4E00'})
    EXPECT_TRUE(utf8::is_word(c)) << static_cast<int>(c);
  for (char32_t c : {U'\u0301', U'\u200C', U'\u200D', U'\u24B6', U'-', U' ', U'*'})
    EXPECT_FALSE(utf8::is_word(c)) << static_cast<int>(c);
  EXPECT_TRUE(utf8::is_digit(U'\u0663'));
  EXPECT_FALSE(utf8::is_digit(U'\u00B2'));
  EXPECT_FALSE(utf8::is_digit(U'\u2460'));
  EXPECT_EQ(utf8::space_at("a\u3000", 1), 3u);
  EXPECT_EQ(utf8::space_at("a\u200B", 1), 0u);
  EXPECT_EQ(utf8::space_at("\xC2", 0), 0u);
  EXPECT_EQ(utf8::space_at("", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::core
