// The RTF reader's steps and the reader as a whole.

#include <gtest/gtest.h>

#include <string>

#include "core/readers/extract.h"
#include "core/readers/text_readers.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// The case of \par before \'e9 shows that hex escapes are decoded before \par is tested, so \par
// followed by é is a control word and gives no line feed. A \par or \pard standing alone gives a
// line feed and keeps the space after it.
TEST(RtfStrip, Steps) {
  struct Case {
    const char* what;
    std::string rtf;
    std::string text;
  };
  // Other control words, with an optional signed number, take one following space with them: "\b0
  // x" keeps " x". Braces are dropped, but control symbols such as \~ and \* stay. An ignorable
  // group is removed only up to its first closing brace, and only if it has one.
  const Case cases[] = {
      {"hex escapes whatever the code page", "caf\\'e9 \\'E9t\\'e", "caf\u00E9 \u00E9t\\'e"},
      {"par and pard become line feeds", "a\\par b\\pard\nc", "a\n b\n\nc"},
      {"longer words are not paragraph marks", "a\\pardeftab720 b\\parx c", "abc"},
      {"par before a digit or underscore is a control word", "a\\par1 b\\par_c", "ab_c"},
      {"par before a non-ASCII letter", "a\\par\\'e9t", "a\u00E9t"},
      {"ignorable destination up to the first brace", "{\\*\\generator Riched20;}x{\\*\\a {b} c}",
       "x c"},
      {"destination across lines", "{\\*\\x\n\n}y", "y"},
      {"control words with numbers and one space", "\\b bold\\b0  x \\fi-360  y", "bold x  y"},
      {"control word eats a line feed made from par", "a\\par\\pard\\plain b", "a\n\nb"},
      {"font and colour tables leave words", "{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0;}",
       "Arial;;;"},
      {"control symbols and unicode escapes", "a\\~b \\u8364?c \\{x\\}", "a\\~b ?c \\x\\"},
      {"unclosed ignorable group stays", "{\\*\\x y", "\\*y"},
  };
  // Each result is compared as a whole string.
  for (const Case& c : cases) EXPECT_EQ(strip_rtf(c.rtf), c.text) << c.what;
}

// The font table's "Times;" survives while the generator group goes. \pard keeps its following
// space, hence " # Café". The extra \par lines after "words." end as one blank line in the
// expected text. The title comes from the "# " line with its escape decoded.
TEST(RtfReader, Document) {
  TempDir dir;
  const std::string rtf =
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\*\\generator Test 1.0;}\n"
      "\\pard # Caf\\'e9 notes\\par\n"
      "{\\b Bold} and \\i italic\\i0  words.\\par\n"
      "\\par\n\\par\n\\par\n"
      "End}";
  Extracted e = extract(dir.write("notes.rtf", rtf));
  EXPECT_FALSE(e.error.has_value());
  EXPECT_EQ(e.title, "Caf\u00E9 notes");
  ASSERT_EQ(e.blocks.size(), 1u);
  EXPECT_EQ(e.blocks[0].text, "Times;\n\n # Caf\u00E9 notes\n\nBold and italic words.\n\nEnd");
  EXPECT_FALSE(e.blocks[0].page.has_value());

  // A document with only its header gives no blocks and no error, and the title is the stem with
  // the underscore turned into a space.
  Extracted empty = extract(dir.write("empty_doc.rtf", "{\\rtf1\\ansi }"));
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.title, "empty doc");
}

}  // namespace
}  // namespace tarnwick::core
