// Random-text tests of the chunker: the hand-written heading, paragraph and
// chunking code must agree with a literal, slow transcription of the rules
// that uses ICU's regex engine (with the product's white-space class spelled
// out), and hold the passage invariants on any input.

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/fuzz_text.h"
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

// Cuts text at every match of p and returns the pieces between matches, so the text before the
// first match and after the last is always kept: no match gives the whole text as one piece, and
// empty text gives one empty piece. Offsets are ICU UTF-16 units, not bytes.
Strings split(const RegexPattern& p, const std::string& text) {
  const UnicodeString s = UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(p.matcher(s, status));
  Strings out;
  int32_t from = 0;
  while (m->find()) {
    UnicodeString piece;
    s.extract(from, m->start(status) - from, piece);
    out.push_back(from_icu(piece));
    from = m->end(status);
  }
  UnicodeString piece;
  s.extract(from, s.length() - from, piece);
  out.push_back(from_icu(piece));
  return out;
}

// Keeps the first n code points, so a cut never falls inside a multi-byte character.
std::string first(const std::string& s, std::size_t n) {
  return utf8::from_u32(utf8::to_u32(s).substr(0, n));
}

std::size_t len(const std::string& s) { return utf8::length(s); }

std::optional<std::string> ref_heading(std::string_view line) {
  const std::string S = fuzz::kSpace, N = fuzz::kNonSpace;
  // Either one to six '#' marks, white space and text starting with a non-space, whose trailing
  // white space and '#' run the lazy match leaves out; or a capital A to Z followed by 3 to 70
  // characters of the capital class. Up to three leading and any trailing white space are allowed,
  // and with UNIX_LINES only a line feed ends a line. So '## C#' gives 'C', while 'USA' fails with
  // only two characters after its capital.
  static const auto heading =
      compile("^" + S + "{0,3}(?:(#{1,6})" + S + "+(?<md>" + N + ".*?)" + S +
                  "*#*|(?<upper>[A-Z][A-Z0-9 ,'&/\\-]{3,70}))" + S + "*$",
              UREGEX_UNIX_LINES);
  const UnicodeString s = to_icu(line);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(heading->matcher(s, status));
  if (!m->matches(status)) return std::nullopt;
  const int32_t md = heading->groupNumberFromName("md", -1, status);
  const int32_t upper = heading->groupNumberFromName("upper", -1, status);
  // Group md starts at -1 when the capital branch matched, which tells the two branches apart.
  const bool is_md = m->start(md, status) >= 0;
  const std::string text = utf8::strip(from_icu(m->group(is_md ? md : upper, status)));
  if (!is_md) {
    // A capital line counts runs of non-space code points; more than ten such words, as in 'A B C
    // D E F G H I J K', is no heading.
    int words = 0;
    bool in_word = false;
    for (char32_t c : utf8::to_u32(text)) {
      const bool space = utf8::is_space(c);
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    if (words > 10) return std::nullopt;
  }
  // The cut to 160 code points comes after the strip.
  return first(text, 160);
}

// A sentence longer than twice the target, cut as the rules say: pieces of at
// most kTargetChars code points ending at the last white space among their
// last half (or right after them), else cut after kTargetChars.
Strings ref_pieces(const std::string& sentence) {
  std::u32string t = utf8::to_u32(sentence);
  Strings out;
  while (!t.empty()) {
    if (t.size() <= kTargetChars) {
      out.push_back(utf8::from_u32(t));
      break;
    }
    std::size_t cut = std::u32string::npos;
    // p runs from kTargetChars down to kTargetChars / 2, so the cut is the last white space in the
    // second half of the first kTargetChars code points or the one right after them, and the piece
    // before it never exceeds kTargetChars.
    for (std::size_t p = kTargetChars + 1; p-- > kTargetChars / 2;) {
      if (utf8::is_space(t[p])) {
        cut = p;
        break;
      }
    }
    // A white-space cut drops that one character; a hard cut drops nothing. The strips below
    // remove the rest of a white-space run.
    const std::size_t resume = cut == std::u32string::npos ? kTargetChars : cut + 1;
    if (cut == std::u32string::npos) cut = kTargetChars;
    out.push_back(utf8::strip(utf8::from_u32(t.substr(0, cut))));
    t = utf8::strip(std::u32string_view(t).substr(resume));
  }
  return out;
}

Strings ref_paragraphs(const std::string& text) {
  // A blank line is a line feed, any white space, then a line feed; the stop split falls on
  // white-space runs after '.', '!' or '?', so the mark stays in its sentence.
  static const auto blank = compile("\\n" + fuzz::kSpace + "*\\n");
  static const auto stop = compile("(?<=[.!?])" + fuzz::kSpace + "+");
  Strings out;
  for (const std::string& raw : split(*blank, utf8::sanitize(text))) {
    const std::string piece = utf8::strip(raw);
    if (piece.empty()) continue;
    if (len(piece) <= 2 * kTargetChars) {
      out.push_back(piece);
      continue;
    }
    std::string buffer;
    for (const std::string& sentence : split(*stop, piece)) {
      const Strings parts =
          len(sentence) > 2 * kTargetChars ? ref_pieces(sentence) : Strings{sentence};
      for (const std::string& s : parts) {
        // The buffer carries a trailing space, so a sentence joins while the packed text plus its
        // joining space stays within kTargetChars. A sentence longer than the target lands alone:
        // it flushes a non-empty buffer and is flushed by the next one.
        if (!buffer.empty() && len(buffer) + len(s) + 1 > kTargetChars) {
          out.push_back(utf8::strip(buffer));
          buffer.clear();
        }
        buffer += s + " ";
      }
    }
    if (!utf8::strip(buffer).empty()) out.push_back(utf8::strip(buffer));
  }
  return out;
}

// Keeps the last chars code points and drops everything through the first U+0020 among them, so
// the overlap starts at a word: 'alpha beta gamma' with 10 gives 'gamma'. A window without that
// space is kept as cut.
std::string ref_tail(const std::string& text, std::size_t chars) {
  const std::u32string t = utf8::to_u32(text);
  if (t.size() <= chars) return text;
  std::u32string last = t.substr(t.size() - chars);
  const std::size_t space = last.find(U' ');
  if (space != std::u32string::npos) last = last.substr(space + 1);
  return utf8::from_u32(last);
}

std::vector<Chunk> ref_chunk_blocks(const std::vector<Block>& blocks) {
  std::vector<Chunk> passages;
  int next = 0;
  std::optional<std::string> current;
  for (const Block& block : blocks) {
    std::string buffer;
    // current carries the heading in force across blocks; buffer_heading is the one in force where
    // the passage being filled starts.
    std::optional<std::string> buffer_heading = current;
    for (const std::string& p : ref_paragraphs(block.text)) {
      const std::string first_line = p.substr(0, p.find('\n'));
      if (auto h = ref_heading(first_line)) {
        current = h;
        // A paragraph that is only a heading line sets the heading and adds no text; it names the
        // buffered passage only while the buffer is still empty.
        if (first_line == p) {
          if (utf8::strip(buffer).empty()) buffer_heading = current;
          continue;
        }
        if (utf8::strip(buffer).empty()) buffer_heading = current;
      }
      // len(buffer) includes its trailing two line feeds, so this flushes once the stripped
      // passage, two line feeds and p would pass kTargetChars - 2. With a 600 paragraph (buffer
      // 602), 451 joins (1,055), but a further 300 flushes the 1,053-code-point passage.
      if (!buffer.empty() && len(buffer) + len(p) + 2 > kTargetChars) {
        passages.push_back(Chunk{utf8::strip(buffer), next++, buffer_heading, block.page});
        // The overlap window counts the buffer's trailing line feeds. With the two added here, the
        // next passage holds its overlap, four line feeds, then p.
        buffer = ref_tail(buffer, kOverlapChars) + "\n\n";
        buffer_heading = current;
      }
      buffer += p + "\n\n";
    }
    const std::string remainder = utf8::strip(buffer);
    if (remainder.empty()) continue;
    // A short remainder joins the previous passage, even one from an earlier block, only if both
    // pages are equal, two absent pages counting as equal. It keeps that passage's heading and
    // takes no ordinal.
    if (len(remainder) < kMinChars && !passages.empty() && passages.back().page == block.page) {
      passages.back().text = utf8::strip(passages.back().text + "\n\n" + remainder);
    } else {
      passages.push_back(Chunk{remainder, next++, buffer_heading, block.page});
    }
  }
  return passages;
}

// Prose with sentence ends, capitals and the odd non-ASCII word.
std::string random_prose(std::mt19937& rng, std::size_t n) {
  // Words mix sentence marks, capitals, non-ASCII text and quotes, so sentence splitting and
  // packing see varied ends.
  static const Strings words = {"the",  "Quick",  "brown", "fox.",   "Jumps!",
                                "over", "é",      "lazy?", "dog",    "\u4E2D\u6587",
                                "x",    "(Note)", "A.",    "\"Yes\""};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> gap(0, 30);
  std::string out;
  while (len(out) < n) {
    if (!out.empty()) {
      const int g = gap(rng);
      // One gap in 31 each is a line feed, two spaces or a tab; a single line feed never makes a
      // blank line.
      out += g == 0 ? "\n" : g == 1 ? "  " : g == 2 ? "\t" : " ";
    }
    out += words[pick(rng)];
  }
  return out;
}

std::string random_block_text(std::mt19937& rng) {
  // The list mixes lines the rules accept with ones they reject, such as '### ' and 'Chapter One'.
  static const Strings headings = {"# Intro", "## Part two ##", "INTRODUCTION", "R&D / Q&A",
                                   "NOTE",    "### ",           "THE END  ",    "Chapter One"};
  // Single line feed and space separators join neighbours into one paragraph; the others hold two
  // line feeds with only white space or carriage returns between them.
  static const Strings seps = {"\n\n", "\n\n", "\n \n", "\n\t\n\n", "\n", " ", "\r\n\r\n"};
  std::uniform_int_distribution<int> paragraphs(0, 12);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<std::size_t> size(1, 1400);
  // Sizes of 2,150 to 3,200 code points straddle the 2,200 limit, so some huge paragraphs stay
  // whole and others are re-packed.
  std::uniform_int_distribution<std::size_t> huge(2150, 3200);
  std::uniform_int_distribution<std::size_t> pick(0, 64);
  std::string out;
  const int n = paragraphs(rng);
  for (int k = 0; k < n; ++k) {
    if (k) out += seps[pick(rng) % seps.size()];
    // Of the draws 0 to 9, two give a heading line, two random text, one a huge paragraph, and the
    // rest prose of up to 1,400 code points.
    const int what = kind(rng);
    if (what < 2) {
      out += headings[pick(rng) % headings.size()];
    } else if (what < 4) {
      out += fuzz::random_text(rng, 30);
    } else if (what == 4) {
      out += random_prose(rng, huge(rng));
    } else {
      out += random_prose(rng, size(rng));
    }
  }
  return out;
}

TEST(ChunkFuzz, HeadingsAndParagraphsMatchTheRegexDefinitions) {
  std::mt19937 rng(7031);
  // Prefixes put markdown marks, indents and capitals in front, so both heading branches and their
  // near misses come up often.
  static const Strings prefixes = {"", "# ", "## ", "  ### ", "A", "AB", "NOTE ", "\t#\t", "#"};
  for (int round = 0; round < 3000; ++round) {
    std::string line = prefixes[round % prefixes.size()] + fuzz::random_text(rng, 12);
    // Headings are judged on one line, so the line ends at its first line feed; with none, substr
    // keeps it whole.
    line = line.substr(0, line.find('\n'));
    SCOPED_TRACE(::testing::PrintToString(line));
    ASSERT_EQ(heading_of_line(line), ref_heading(line));
    const std::string text = fuzz::random_text(rng, 60);
    ASSERT_EQ(split_paragraphs(text), ref_paragraphs(text)) << ::testing::PrintToString(text);
  }
}

TEST(ChunkFuzz, LongSentencesAreCutAsTheRulesSay) {
  // Words and runs without white space between every kind of white space,
  // with hardly a sentence end: sentences far past twice the target.
  std::mt19937 rng(2025);
  static const Strings words = {"word", "\u00E9t\u00E9",       "\u4E2D\u6587",
                                "x",    std::string(700, 'k'), std::string(1500, 'm'),
                                "end."};
  static const Strings gaps = {" ", " ", " ", "\n", "\t", "\u00A0", "  ", "\u2003"};
  std::uniform_int_distribution<std::size_t> pick_word(0, words.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_gap(0, gaps.size() - 1);
  std::uniform_int_distribution<std::size_t> size(2000, 9000);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const std::size_t n = size(rng);
    while (len(text) < n) {
      const std::string& w = words[pick_word(rng)];
      // Even rounds skip the only word with a full stop, leaving a paragraph with no sentence end
      // that, past 2,200 code points, is cut into pieces.
      if (w == "end." && round % 2 == 0) continue;
      text += w + gaps[pick_gap(rng)];
    }
    ASSERT_EQ(split_paragraphs(text), ref_paragraphs(text)) << "round " << round;
    for (const Chunk& c : chunk_blocks({Block{text, std::nullopt}})) {
      // The 6 is the four line feeds after an overlap plus the two before a merged short end, as
      // in kLongestPassage.
      ASSERT_LE(len(c.text), 2 * kTargetChars + kOverlapChars + kMinChars + 6);
    }
  }
}

TEST(ChunkFuzz, ChunkBlocksMatchesALiteralTranscription) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> block_count(0, 5);
  std::uniform_int_distribution<int> page(0, 3);
  for (int round = 0; round < 150; ++round) {
    std::vector<Block> blocks;
    const int n = block_count(rng);
    for (int k = 0; k < n; ++k) {
      const int pg = page(rng);
      // A page draw of 0 means no page, so merges between absent and numbered pages come up.
      blocks.push_back(
          Block{random_block_text(rng), pg == 0 ? std::nullopt : std::optional<int>(pg)});
    }
    const std::vector<Chunk> chunks = chunk_blocks(blocks);
    ASSERT_EQ(chunks, ref_chunk_blocks(blocks)) << "round " << round;
    // Beyond matching the reference, every passage keeps these invariants: ordinals from 0 without
    // gaps, non-empty, already stripped, valid UTF-8, and a heading of at most 160 code points.
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const Chunk& c = chunks[k];
      ASSERT_EQ(c.ordinal, static_cast<int>(k));
      ASSERT_FALSE(c.text.empty());
      ASSERT_EQ(utf8::strip(c.text), c.text);
      ASSERT_TRUE(utf8::valid(c.text));
      if (c.heading) ASSERT_LE(len(*c.heading), 160u);
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
