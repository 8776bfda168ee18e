/*
 * Tests the chunker's heading recognition, paragraph splitting, overlap tail and block chunking
 * against hand-traced expectations. The helpers build ASCII texts of exact code-point lengths, so
 * each expected length can be worked out by adding paragraph sizes, separators and overlaps. The
 * traced numbers rest on what the assertions themselves imply: a target of 1,100 code points
 * (2,200 stays one paragraph, 2,201 does not), an overlap window of 180 and a shortest standalone
 * passage of 220 (219 merges, 220 stands).
 */
#include "core/text/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

using Strings = std::vector<std::string>;

// Lower-case prose of exactly n code points: words, single spaces, no
// sentence punctuation, never a space at either end.
std::string prose(std::size_t n, char seed = 'a') {
  static const Strings words = {"lorem",      "ipsum", "dolor", "sit", "amet",    "consectetur",
                                "adipiscing", "elit",  "sed",   "do",  "eiusmod", "tempor"};
  std::string out;
  // Starting the word index at seed - 'a' shifts the word sequence, so same-length prose with
  // different seeds differs; every word is ASCII, so resize cuts at exactly n code points.
  for (std::size_t k = seed - 'a'; out.size() < n; ++k) {
    if (!out.empty()) out.push_back(' ');
    out += words[k % words.size()];
  }
  out.resize(n);
  if (out.back() == ' ') out.back() = 'x';
  return out;
}

// A paragraph of n code points whose last 178 hold their first space at
// offset 2, so its overlap (with the two line feeds after it) is the last 175
// code points of text.
std::string with_tail(std::size_t n, const std::string& tail175) {
  // 178 is the three code points of 'ab ' plus tail175, so the result is n code points.
  return prose(n - 178) + "ab " + tail175;
}

std::string join(const Strings& parts, const std::string& sep = "\n\n") {
  std::string out;
  // Separators go only between parts; the default blank line makes each part its own paragraph.
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? sep : "") + parts[k];
  return out;
}

// Counts code points, not bytes, which the accented cases depend on.
std::size_t len(const std::string& s) { return utf8::length(s); }

TEST(ChunkHeading, RecognisesMarkdownAndCapitalLines) {
  // '.' and ':' fall outside the capital class, 'É' is no A to Z capital, 71 X's are a capital and
  // the 70 allowed after it, a fourth leading space fails, and '# ' has no text starting with a
  // non-space.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"# Intro", "Intro"},
      {"## Intro ##", "Intro"},
      {"## C#", "C"},
      {"####### Seven", std::nullopt},
      {"#hashtag", std::nullopt},
      {"INTRODUCTION", "INTRODUCTION"},
      {"NOTE", "NOTE"},
      {"USA", std::nullopt},
      {"R&D / Q&A", "R&D / Q&A"},
      {"SECTION 2.1", std::nullopt},
      {"CHAPTER 1: THE START", std::nullopt},
      {"A B C D E F G H I J", "A B C D E F G H I J"},
      {"A B C D E F G H I J K", std::nullopt},
      {"Chapter One", std::nullopt},
      {"   ### Three spaces in", "Three spaces in"},
      {"    # Four spaces in", std::nullopt},
      {"#\tTab  \t## \t", "Tab"},
      {"# #", "#"},
      {"# ", std::nullopt},
      {"###### Six", "Six"},
      {"# Café ✓", "Café ✓"},
      {"THE END  \t", "THE END"},
      {"O'NEILL-SMITH, JONES", "O'NEILL-SMITH, JONES"},
      {"ÉCOLE", std::nullopt},
      // Trailing spaces can make up the three characters after the capital.
      {"USA ", "USA"},
      {"USA\t", std::nullopt},
      {std::string(71, 'X'), std::string(71, 'X')},
      {std::string(72, 'X'), std::nullopt},
      {std::string(71, 'X') + "   ", std::string(71, 'X')},
  };
  for (const auto& [line, heading] : cases) EXPECT_EQ(heading_of_line(line), heading) << line;

  const std::string long_text(200, 'w');
  // Headings are cut to 160 code points.
  EXPECT_EQ(heading_of_line("# " + long_text), std::string(160, 'w'));
  std::string accented;
  // 170 'é' are 340 bytes, yet the heading still holds 160 code points.
  for (int k = 0; k < 170; ++k) accented += "é";
  EXPECT_EQ(len(*heading_of_line("## " + accented)), 160u);
}

TEST(ChunkParagraphs, SplitsAtBlankLinesAndRepacksLongOnes) {
  // Lines holding only spaces, tabs or U+3000 count as blank, a run of such lines gives one break,
  // and pieces are stripped at both ends.
  EXPECT_EQ(split_paragraphs("  one\ntwo \n\n three\n \t\n\n\nfour\n\u3000\nfive\n"),
            (Strings{"one\ntwo", "three", "four", "five"}));
  EXPECT_EQ(split_paragraphs("a\r\n\r\nb"), (Strings{"a", "b"}));
  // U+2028 on a line between line feeds counts as blank, but U+2029 never splits on its own, since
  // a blank line must sit between line feeds.
  EXPECT_EQ(split_paragraphs("a\n\u2028\nb\u2029\u2029c"), (Strings{"a", "b\u2029\u2029c"}));
  EXPECT_TRUE(split_paragraphs("").empty());
  EXPECT_TRUE(split_paragraphs(" \n\n \t ").empty());

  // Exactly twice the target stays one paragraph.
  const std::string exact = prose(2200);
  EXPECT_EQ(split_paragraphs(exact), Strings{exact});

  // 2,999 code points of 99-code-point sentences become 1,099 + 1,099 + 799.
  Strings sentences;
  // Each sentence is 99 code points, and 30 of them with 29 spaces make 2,999. Ten sentences with
  // their trailing spaces fill 1,000, and an eleventh fits since 1,000 + 99 + 1 = 1,100 is not
  // over the target, but a twelfth is. Eleven sentences and ten spaces give 1,099; the eight left
  // give 8 × 99 + 7 = 799.
  for (int k = 0; k < 30; ++k) sentences.push_back(prose(98, static_cast<char>('a' + k % 7)) + ".");
  const Strings packed = split_paragraphs(join(sentences, " "));
  ASSERT_EQ(packed.size(), 3u);
  EXPECT_EQ(len(packed[0]), 1099u);
  EXPECT_EQ(len(packed[1]), 1099u);
  EXPECT_EQ(len(packed[2]), 799u);
  EXPECT_EQ(packed[0], join(Strings(sentences.begin(), sentences.begin() + 11), " "));

  // 2,201 code points are re-packed; breaks between sentences become single
  // spaces, breaks inside a sentence stay; a sentence longer than the target
  // stays whole.
  const std::string long_sentence = prose(1200) + "!";
  const std::string inner = "inner\nbreak?";
  // 1,201 + 2 + 12 + 2 + 984 = 2,201 code points, one past the whole-paragraph limit. The '\n\t'
  // after '!' and the two spaces after '?' are sentence breaks; 'inner\nbreak?', one space and the
  // rest pack into 997.
  const std::string piece = long_sentence + "\n\t" + inner + "  " + prose(2201 - 1201 - 2 - 12 - 2);
  ASSERT_EQ(len(piece), 2201u);
  EXPECT_EQ(split_paragraphs(piece),
            (Strings{long_sentence, inner + " " + prose(2201 - 1201 - 2 - 12 - 2)}));
}

TEST(ChunkTail, TakesTheLastCodePointsFromAWordStart) {
  EXPECT_EQ(tail_chars("short text", 180), "short text");
  EXPECT_EQ(tail_chars("alpha beta gamma", 10), "gamma");
  EXPECT_EQ(tail_chars("abcdefghijklmnop", 5), "lmnop");
  // The window is the six code points ' ééé\n\n', and what follows its first space is kept.
  EXPECT_EQ(tail_chars("x ééé\n\n", 6), "ééé\n\n");
  // Only the first space of the window is dropped; a second one stays.
  EXPECT_EQ(tail_chars("ab  cd", 4), " cd");
  EXPECT_EQ(tail_chars("", 3), "");
}

TEST(ChunkBlocks, WorkedExampleWithHeadingsAndOverlap) {
  const std::string tail175 = prose(175, 'c');
  const std::string p1 = prose(600), p2 = with_tail(451, tail175), p3 = prose(300, 'b'),
                    p4 = prose(20, 'd');
  // p1 fills 602 with its line feeds, and p2 fits since 602 + 451 + 2 = 1,055, but p3 does not, so
  // the first passage is 600 + 2 + 451 = 1,053. Its overlap is tail175 after the dropped 'ab ',
  // then four line feeds. '# Details' only heads later passages, so the second is 175 + 4 + 300 +
  // 2 + 20 = 501 under INTRODUCTION.
  const std::string text = join({"INTRODUCTION", p1, p2, p3, "# Details", p4});
  const auto chunks = chunk_blocks({Block{text, std::nullopt}});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Chunk{p1 + "\n\n" + p2, 0, "INTRODUCTION", std::nullopt}));
  EXPECT_EQ(len(chunks[0].text), 1053u);
  EXPECT_EQ(chunks[1],
            (Chunk{tail175 + "\n\n\n\n" + p3 + "\n\n" + p4, 1, "INTRODUCTION", std::nullopt}));
  EXPECT_EQ(len(chunks[1].text), 501u);

  // The heading set at the end of one block carries into the next.
  const auto two = chunk_blocks({Block{text, std::nullopt}, Block{prose(300), std::nullopt}});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[2].heading, "Details");
  EXPECT_EQ(two[2].ordinal, 2);
}

TEST(ChunkBlocks, WorkedExampleShortEndMergesBack) {
  const std::string tail175 = prose(175, 'e');
  const std::string p1 = prose(700), p2 = with_tail(391, tail175);
  // p1 and p2 fill 1,095 with line feeds, and 'Thank you.' would pass 1,100, so a 1,093 passage is
  // emitted. The rest, 175 + 4 + 10 = 189, is under 220 on the same page and merges back: 1,093 +
  // 2 + 189 = 1,284.
  const auto chunks = chunk_blocks({Block{join({p1, p2, "Thank you."}), 3}});
  ASSERT_EQ(chunks.size(), 1u);
  const std::string expected = p1 + "\n\n" + p2 + "\n\n" + tail175 + "\n\n\n\nThank you.";
  EXPECT_EQ(chunks[0], (Chunk{expected, 0, std::nullopt, 3}));
  EXPECT_EQ(len(chunks[0].text), 1284u);
}

TEST(ChunkBlocks, MergesShortBlocksOnlyOnTheSamePage) {
  const std::string a = prose(100), b = prose(50, 'b'), c = prose(60, 'c');
  struct Case {
    std::vector<Block> blocks;
    std::vector<Chunk> expected;
  };
  // Pages compare as optionals, so page 1 and no page differ and b stands alone; in the SUMMARY
  // case the short a stands alone because no earlier passage exists to merge into.
  const std::vector<Case> cases = {
      {{}, {}},
      {{Block{"", 1}, Block{" \n\n\t", 2}}, {}},
      {{Block{a, 1}}, {Chunk{a, 0, std::nullopt, 1}}},
      {{Block{a, 1}, Block{b, 1}}, {Chunk{a + "\n\n" + b, 0, std::nullopt, 1}}},
      {{Block{a, std::nullopt}, Block{b, std::nullopt}},
       {Chunk{a + "\n\n" + b, 0, std::nullopt, std::nullopt}}},
      {{Block{a, 1}, Block{b, 2}, Block{c, 2}},
       {Chunk{a, 0, std::nullopt, 1}, Chunk{b + "\n\n" + c, 1, std::nullopt, 2}}},
      {{Block{a, 1}, Block{b, std::nullopt}},
       {Chunk{a, 0, std::nullopt, 1}, Chunk{b, 1, std::nullopt, std::nullopt}}},
      // Shorter than kMinChars merges; exactly kMinChars stands alone.
      {{Block{a, 1}, Block{prose(219, 'e'), 1}},
       {Chunk{a + "\n\n" + prose(219, 'e'), 0, std::nullopt, 1}}},
      {{Block{a, 1}, Block{prose(220, 'e'), 1}},
       {Chunk{a, 0, std::nullopt, 1}, Chunk{prose(220, 'e'), 1, std::nullopt, 1}}},
      // A heading-only block gives no passage but heads the next one.
      {{Block{"SUMMARY", 1}, Block{a, 2}}, {Chunk{a, 0, "SUMMARY", 2}}},
      // Without pages a short chapter end joins the earlier chapter's passage
      // and takes its heading.
      {{Block{"# One\n\n" + a, std::nullopt}, Block{"# Two\n\n" + b, std::nullopt}},
       {Chunk{a + "\n\n" + b, 0, "One", std::nullopt}}},
      // A heading line opening a longer paragraph stays in the text.
      {{Block{"NOTES\n" + a, 1}}, {Chunk{"NOTES\n" + a, 0, "NOTES", 1}}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(chunk_blocks(cases[k].blocks), cases[k].expected) << "case " << k;
  }
}

TEST(ChunkBlocks, ShortBufferBeforeLongParagraphIsRepeatedWhole) {
  const std::string a = prose(100), big = prose(1050, 'b'), rest = prose(400, 'c');
  // a plus the 1,050 paragraph would pass the target, so a is emitted alone; being shorter than
  // the 180 window, all of a becomes the overlap, followed by four line feeds.
  const auto chunks = chunk_blocks({Block{join({a, big, rest}), 5}});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, a);
  EXPECT_EQ(chunks[1].text.substr(0, a.size() + 4), a + "\n\n\n\n");
  EXPECT_EQ(chunks[1].page, 5);
}

TEST(ChunkBlocks, HeadingOfAPassageIsTheOneInForceWhereItStarts) {
  const std::string p1 = prose(700), p2 = prose(700, 'b'), p3 = prose(700, 'c');
  // '# Second' sets the heading while p1 is still buffered, so p1 keeps First; the flush before p2
  // hands Second to the next passage, and p3 starts with it still in force.
  const auto chunks =
      chunk_blocks({Block{join({"# First", p1, "# Second", p2, p3}), std::nullopt}});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].heading, "First");
  EXPECT_EQ(chunks[0].text, p1);  // heading text is never part of a passage
  EXPECT_EQ(chunks[1].heading, "Second");
  EXPECT_EQ(chunks[2].heading, "Second");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(chunks[k].ordinal, k);
}

TEST(ChunkBlocks, OrdinalsStayConsecutiveAcrossMerges) {
  std::vector<Block> blocks;
  for (int page = 1; page <= 6; ++page) {
    // Each page's 40-code-point block is under 220 and merges back into the passage before it, so
    // merges must not use up ordinals.
    blocks.push_back(Block{join({prose(800), prose(600, 'b'), prose(30, 'c')}), page});
    blocks.push_back(Block{prose(40, 'd'), page});
  }
  const auto chunks = chunk_blocks(blocks);
  ASSERT_FALSE(chunks.empty());
  for (std::size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].ordinal, static_cast<int>(k));
}

TEST(ChunkBlocks, MalformedTextGivesWellFormedPassages) {
  // Invalid bytes become U+FFFD in both heading and text, and the heading-only first paragraph
  // stays out of the passage.
  const auto chunks = chunk_blocks({Block{"# Bad \xFF heading\n\nbody \xC3 text", 1}});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "body \uFFFD text");
  EXPECT_EQ(chunks[0].heading, "Bad \uFFFD heading");
}

}  // namespace
}  // namespace tarnwick::core
