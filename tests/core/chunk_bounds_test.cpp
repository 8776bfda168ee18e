// Passages stay bounded whatever a text without sentence ends holds: a
// minified file, a log line, a table row, a run of letters without spaces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

// The longest passage the chunker may give: a whole paragraph of twice the
// target, after an overlap and its four line feeds, with a short end merged
// after it.
constexpr std::size_t kLongestPassage = 2 * kTargetChars + kOverlapChars + 4 + 2 + kMinChars;

// Words separated by single spaces, with no sentence end, at least n code
// points; every third word holds accented letters.
std::string words(std::size_t n) {
  std::string out;
  std::size_t length = 0;
  for (std::size_t k = 0; length < n; ++k) {
    if (!out.empty()) {
      out.push_back(' ');
      ++length;
    }
    const std::string w = "w" + std::to_string(k);
    out += w;
    length += w.size();
    if (k % 3 == 0) {
      out += "\u00E9t\u00E9";
      length += 3;
    }
  }
  return out;
}

// Exactly n code points of ASCII words, with no sentence end.
std::string ascii_words(std::size_t n) {
  std::string out;
  for (std::size_t k = 0; out.size() < n; ++k)
    out += (out.empty() ? "w" : " w") + std::to_string(k);
  out.resize(n);
  if (out.back() == ' ') out.back() = 'x';
  return out;
}

bool is_gap(char c) { return c == ' ' || c == '\n'; }

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && !is_gap(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
    while (i < text.size() && is_gap(text[i])) ++i;
  }
  return out;
}

TEST(ChunkBounds, LongSentencesAreCutAtWordsIntoBoundedPassages) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"one line of words", words(200'000)},
      {"words between line breaks",
       [] {
         std::string t = words(60'000);
         for (std::size_t k = 500; k < t.size(); k += 997) {
           if (t[k] == ' ') t[k] = '\n';
         }
         return t;
       }()},
      {"sentences, one of them endless", "A short one. " + words(30'000) + ". Another one."},
  };
  for (const Case& c : cases) {
    const std::vector<Chunk> chunks = chunk_blocks({Block{c.text, std::nullopt}});
    ASSERT_GT(chunks.size(), 2u) << c.what;
    // Every passage is bounded, and no word is cut: each word of a passage is
    // a word of the text, in order, overlaps aside.
    const std::vector<std::string> all = words_of(c.text);
    std::size_t seen = 0;
    for (const Chunk& chunk : chunks) {
      EXPECT_LE(utf8::length(chunk.text), kLongestPassage) << c.what;
      const std::vector<std::string> mine = words_of(chunk.text);
      ASSERT_FALSE(mine.empty());
      // Where this passage's new words start: after its overlap, if any.
      std::size_t from = 0;
      while (seen < all.size() && from < mine.size() && mine[from] != all[seen]) ++from;
      for (std::size_t k = from; k < mine.size(); ++k) {
        ASSERT_LT(seen, all.size()) << c.what;
        EXPECT_EQ(mine[k], all[seen]) << c.what << ": word " << seen;
        ++seen;
      }
    }
    EXPECT_EQ(seen, all.size()) << c.what << ": every word is in some passage";
  }
}

TEST(ChunkBounds, TextWithoutSpacesIsCutAtTheTarget) {
  std::string letters;
  for (int k = 0; k < 5000; ++k) letters += k % 2 ? "a" : "\u00E9";
  const std::vector<Chunk> chunks = chunk_blocks({Block{letters, 3}});
  ASSERT_GE(chunks.size(), 4u);
  std::size_t total = 0;
  for (const Chunk& chunk : chunks) {
    EXPECT_LE(utf8::length(chunk.text), kLongestPassage);
    EXPECT_TRUE(utf8::valid(chunk.text));
    EXPECT_EQ(chunk.page, 3);
  }
  // The first passage is exactly one cut piece.
  EXPECT_EQ(utf8::length(chunks[0].text), kTargetChars);
  for (const Chunk& chunk : chunks) total += utf8::length(chunk.text);
  EXPECT_GE(total, 5000u);
}

TEST(ChunkBounds, ASentenceUpToTwiceTheTargetStaysWhole) {
  const std::string whole = ascii_words(2 * kTargetChars - 1) + ".";
  // Past the paragraph limit by a second sentence, the long one stays whole.
  const auto paragraphs = split_paragraphs(whole + " Then more.");
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0], whole);
  // One code point more and the sentence is cut.
  const auto cut = split_paragraphs(ascii_words(2 * kTargetChars) + ". Then more.");
  ASSERT_GE(cut.size(), 3u);
  for (const std::string& p : cut) EXPECT_LE(utf8::length(p), kTargetChars);
}

TEST(ChunkBounds, ManyShortBlocksDoNotGrowOnePassage) {
  // Thousands of tiny pages without page numbers (an archive of small
  // members): each short block used to join the passage before it, which grew
  // without end and was copied whole for every block.
  for (const std::optional<int> page : {std::optional<int>{}, std::optional<int>{1}}) {
    std::vector<Block> blocks;
    std::size_t total = 0;
    for (int k = 0; k < 3000; ++k) {
      blocks.push_back({"Member " + std::to_string(k) + " says hello.", page});
      total += blocks.back().text.size();
    }
    const std::vector<Chunk> chunks = chunk_blocks(blocks);
    ASSERT_GT(chunks.size(), 10u);
    std::size_t kept = 0;
    for (const Chunk& c : chunks) {
      EXPECT_LE(utf8::length(c.text), kLongestPassage);
      kept += c.text.size();
    }
    EXPECT_GE(kept, total);  // every block's text is kept
    EXPECT_NE(chunks.back().text.find("Member 2999 says hello."), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::core
