// The snippet cuts its window out of the flattened passage's UTF-8 directly.
// These tests hold it to the plain definition: flatten, convert the whole
// passage to code points, find the first query term in the normalised text and
// cut the window by code point.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "core/base/utf8.h"
#include "core/fuzz_text.h"
#include "core/search/presentation.h"
#include "core/text/text.h"

namespace tarnwick::core {
namespace {

std::string reference_snippet(std::string_view text, std::string_view query, int width) {
  if (width < 0) width = 0;
  const std::string flat_text = plain_text(text);
  const std::u32string flat = utf8::to_u32(flat_text);
  const std::string lowered = normalize(flat_text);
  std::optional<std::size_t> position;
  for (const auto& term : content_terms(query)) {
    const std::size_t at = lowered.find(term);
    if (at != std::string::npos) {
      position = utf8::length(std::string_view(lowered).substr(0, at));
      break;
    }
  }
  const auto w = static_cast<std::size_t>(width);
  if (!position) {
    if (flat.size() <= w) return flat_text;
    return utf8::from_u32(flat.substr(0, w) + U'\u2026');
  }
  const std::size_t start = *position > w / 3 ? *position - w / 3 : 0;
  const std::size_t end = std::min(flat.size(), start + w);
  std::u32string out = start < end ? flat.substr(start, end - start) : std::u32string();
  if (start > 0) {
    std::size_t i = 0;
    while (i < out.size() && utf8::is_space(out[i])) ++i;
    out = U'\u2026' + out.substr(i);
  }
  if (end < flat.size()) {
    while (!out.empty() && utf8::is_space(out.back())) out.pop_back();
    out.push_back(U'\u2026');
  }
  return utf8::from_u32(out);
}

TEST(SnippetWindow, MatchesTheWholePassageDefinition) {
  struct Case {
    const char* text;
    const char* query;
    int width;
  } cases[] = {
      // ASCII, with Markdown markers around and inside the window.
      {"# Title\n\n- item **bold** and `code` then [a link](http://x) needle here", "needle", 20},
      {"> quoted _emphasis_ text\n\n1. first\n2. second needle\n```\nfenced\n```", "needle", 12},
      {"no term at all in this passage", "zebra", 10},
      {"short", "zebra", 10},
      {"   needle   with   spaces   around   ", "needle", 7},
      // Non-ASCII: accents, multi-byte white space at the cuts, wide characters.
      {"Caf\u00E9 cr\u00E8me br\u00FBl\u00E9e\u2003\u2003needle\u3000\u3000tail text", "needle", 9},
      {"\u4E2D\u6587\u6587\u672C needle \u65E5\u672C\u8A9E\u306E\u6587\u7AE0", "needle", 6},
      // Greek with a final sigma, found through its folded form.
      {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399 \u0394\u03A1\u039F\u039C\u039F\u03A3 x",
       "\u03B4\u03C1\u03BF\u03BC\u03BF\u03C2", 8},
      {"ΑΣ ΣΑ ΟΔΟΣ needle end", "needle", 6},
      // Folding lengthens the text before the match: the window moves past the
      // end of the shorter passage.
      {"\uFB01\uFB01\uFB01\uFB01\uFB01\uFB01 needle", "needle", 3},
      {"\u216B\u216B\u216B\u216B\u216B\u216B\u216B\u216B needle", "needle", 0},
      // Malformed bytes read as U+FFFD.
      {"\xFF\xC2 bad \xE2\x80 bytes needle \xED\xA0\x80 after", "needle", 10},
      {"abc needle", "needle", -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snippet(c.text, c.query, c.width), reference_snippet(c.text, c.query, c.width))
        << c.text << " / " << c.query << " / " << c.width;
  }
}

TEST(SnippetWindow, RandomTextsMatchTheDefinition) {
  std::mt19937 rng(20261217);
  const char* queries[] = {"a word", "the intro", "x", "e b", "note zebra"};
  for (int round = 0; round < 1500; ++round) {
    const std::string text = fuzz::random_text(rng, round % 5 == 0 ? 120 : 30);
    const char* query = queries[round % 5];
    const int width = round % 37;
    ASSERT_EQ(snippet(text, query, width), reference_snippet(text, query, width))
        << ::testing::PrintToString(text) << " / " << query << " / " << width;
  }
}

}  // namespace
}  // namespace tarnwick::core
