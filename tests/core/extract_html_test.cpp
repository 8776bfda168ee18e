// The HTML tokenizer, character references, the text collector and the HTML
// reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/readers/extract.h"
#include "core/readers/html_entities.h"
#include "core/readers/html_text.h"
#include "core/base/utf8.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// Records events as "<name>", "</name>" and "[data]".
class Recorder : public HtmlHandler {
 public:
  // Events in arrival order. A self-closing tag such as <br/> shows up as a start directly
  // followed by its end.
  std::vector<std::string> events;
  void start_tag(std::string_view n) override { events.push_back("<" + std::string(n) + ">"); }
  void end_tag(std::string_view n) override { events.push_back("</" + std::string(n) + ">"); }
  void data(std::string_view t) override { events.push_back("[" + std::string(t) + "]"); }
};

// Tokenizes the whole string in one call, so each case compares a complete event sequence.
std::vector<std::string> events(std::string_view html) {
  Recorder r;
  tokenize_html(html, r);
  return r.events;
}

using Events = std::vector<std::string>;

TEST(HtmlTokenizer, Events) {
  struct Case {
    const char* html;
    Events events;
  };
  // The cases show these rules. Tag names are lowercased and attributes dropped. Quoted attribute
  // values may hold '>'. Comments, doctypes, processing instructions and CDATA give no events. A
  // '<' not followed by a name stays text. Script and style content is raw text up to their own
  // end tag, matched without regard to case. An unclosed comment or tag swallows the rest of the
  // input. References are decoded in data.
  const Case cases[] = {
      {"<P Class=x>Hi</P >", {"<p>", "[Hi]", "</p>"}},
      {"a<br/>b<img src=x />", {"[a]", "<br>", "</br>", "[b]", "<img>", "</img>"}},
      {"<a title=\"x>y\" href='q>r'>link</a>", {"<a>", "[link]", "</a>"}},
      {"<a href=x/>t", {"<a>", "[t]"}},  // the slash belongs to the unquoted value
      {"a<!-- <p>c</p> -->b<!DOCTYPE html><?xml v?><![CDATA[<p>]]>c", {"[a]", "[b]", "[c]"}},
      {"x<!-->y<!--->z", {"[x]", "[y]", "[z]"}},
      {"a < b <3 </> c", {"[a < b <3 ]", "[ c]"}},
      {"<script>if (a<b) x='</p>';</SCRIPT >after",
       {"<script>", "[if (a<b) x='</p>';]", "</script>", "[after]"}},
      {"<style>p{}</styles></style>", {"<style>", "[p{}</styles>]", "</style>"}},
      {"<script>never closed <p>", {"<script>", "[never closed <p>]"}},
      {"<script/>x", {"<script>", "</script>", "[x]"}},
      {"text<div class='unfinished", {"[text]"}},
      {"<p>a &amp; b &lt;c&gt;</p>", {"<p>", "[a & b <c>]", "</p>"}},
      {"<!-- never closed <p>x</p>", {}},
      {"</ junk>y", {"[y]"}},
      {"<", {"[<]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.html), c.events) << c.html;
}

// Legacy names such as &copy and &amp need no semicolon and take the longest match, so "&notit;"
// is ¬ followed by "it;". Null, surrogate and out-of-range numbers become U+FFFD. Codes 0x80 to
// 0x9F map through Windows-1252, but 0x81 stays as it is. Unknown names and a bare '&' stay
// literal.
TEST(HtmlReferences, ResolvedByHtml5Rules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Fish &amp; chips", "Fish & chips"},
      {"&eacute;&#233;&#xE9;&#XE9", "\u00E9\u00E9\u00E9\u00E9"},
      {"&copy 2024 &ampx", "\u00A9 2024 &x"},                   // legacy names need no ";"
      {"&notit; &notin; &notin", "\u00ACit; \u2209 \u00ACin"},  // longest match
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},            // two code points
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#150;&#x80;&#x81;", "\u2013\u20AC\u0081"},  // Windows-1252 for 0x80..0x9F
      {"&bogus; & &; &#; &#x; &", "&bogus; & &; &#; &#x; &"},
      {"a&amp", "a&"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_html(c.in), c.out) << c.in;
}

// There are 2231 entries, sorted by name. string_view(r.text) measures up to the terminating null
// while name() uses a recorded size, so checking that they are equal checks that the two lengths
// agree for every entry.
TEST(HtmlReferences, TableIsComplete) {
  const auto table = named_references();
  EXPECT_EQ(table.size(), 2231u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.name() < b.name(); }));
  // Each name's recorded size is its length.
  for (const auto& r : table) EXPECT_EQ(std::string_view(r.text), r.name());
}

std::string collect(std::string_view html) {
  HtmlTextCollector c;
  c.feed(html);
  return c.text();
}

// The cases show these rules. Whitespace between inline elements becomes one space. Block start
// and end tags give line feeds, but an element that collects nothing breaks only once.
// Whitespace-only runs between blocks add no breaks. Table cells are joined by spaces and rows by
// line feeds. Head, title, svg, noscript, style and script content is skipped, so a head that is
// never closed hides the whole body.
TEST(HtmlCollector, Text) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      // The space between two elements keeps their words apart, once.
      {"<b>Hello</b> <i>world</i>", "Hello world"},
      {"<span class=\"pre\">python</span> <span class=\"pre\">-m</span> "
       "<span class=\"pre\">pip</span> <span class=\"pre\">install</span>",
       "python -m pip install"},
      {"<b>a </b> \n <i>b</i>", "a b"},
      {"<b>a</b>&nbsp;<i>b</i>", "a b"},
      {" <b>a</b>", "a"},
      {"<p>a</p>\n<p>b</p>", "a\nb"},
      {"<svg> <p>x</p> </svg>a", "a"},
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      // Start tags break too: unclosed paragraphs and items no longer run together.
      {"<p>One<p>Two", "One\nTwo"},
      {"<ul><li>one<li>two</ul>", "one\ntwo"},
      {"line<br>next", "line\nnext"},
      {"line<br/>next", "line\nnext"},
      {"text<div>block</div>", "text\nblock"},
      {"<h2>Title</h2>Body<p>Para", "Title\nBody\nPara"},
      // An element that collects nothing breaks once, as when breaks came only from end tags.
      {"x<p></p>y", "x\ny"},
      {"x<p><b></b></p>y", "x\ny"},
      {"x<div><p></p></div>y", "x\n\ny"},
      {"x<div><br/></div>y", "x\n\ny"},
      {"<li><p>one</p></li><li><p>two</p></li>", "one\n\ntwo"},
      // Table cells are set apart by a space, rows by a line feed.
      {"<td>a</td><td>b</td>", "a b"},
      {"<table><tr><th>k</th><th>v</th></tr><tr><td>a</td> <td>b</td></tr></table>",
       "k v\na b"},
      {"<td> a </td><td>b</td>", "a b"},
      {"Fish &amp; chips", "Fish & chips"},
      {"<head><title>T</title></head><body><h1>Head</h1>Body text</body>", "Head\nBody text"},
      {"<head><title>T</title><body><p>never shown</p>", ""},
      {"<div><svg><text>chart</text></svg>Caption</div>", "Caption"},
      {"<noscript>enable js</noscript><style>p{}</style><script>x()</script>Text", "Text"},
      // End tags of break elements count even inside skipped parts.
      {"a<svg><p>x</p></svg>b", "a\nb"},
      {"<ul><li> one </li><li>two</li></ul>", "one \ntwo"},
      {"<div>a</div>\n\n\n<div>b</div>", "a\nb"},
      {"<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(c.html), c.text) << c.html;
}

// Whitespace at the ends of the title is trimmed but inner runs are kept. A title inside svg is
// appended to the main one. Tags inside the title drop the spaces around them, as the "ABC" case
// shows.
TEST(HtmlCollector, Title) {
  struct Case {
    const char* html;
    const char* title;
  };
  const Case cases[] = {
      {"<title>  Main   page\n</title>", "Main   page"},
      {"<title>Main</title><svg><title>Icon</title></svg>", "MainIcon"},
      {"<title>A <b> B </b> C</title>", "ABC"},
      {"<title>Tom &amp; Jerry</title>", "Tom & Jerry"},
      {"<p>no title</p>", ""},
  };
  // A fresh collector for each case keeps titles from building up across cases.
  for (const Case& c : cases) {
    HtmlTextCollector collector;
    collector.feed(c.html);
    EXPECT_EQ(collector.title(), c.title) << c.html;
  }
}

TEST(HtmlReader, TitleTextAndFallbacks) {
  TempDir dir;
  Extracted page = extract(dir.write(
      "page.html", "<html><head><title>Guide</title></head><body><p>Step one</p></body></html>"));
  EXPECT_EQ(page.title, "Guide");
  ASSERT_EQ(page.blocks.size(), 1u);
  EXPECT_EQ(page.blocks[0], (Block{"Step one", std::nullopt}));

  // With no <title>, a leading "# " heading in the text supplies the title.
  Extracted heading = extract(dir.write("user_guide.htm", "<p># Install</p><p>Run it</p>"));
  EXPECT_EQ(heading.title, "Install");

  // With neither a title nor a heading, the file stem is used with underscores read as spaces.
  Extracted named = extract(dir.write("user_guide.xhtml", "<p>Run it</p>"));
  EXPECT_EQ(named.title, "user guide");

  // A 300-character title is cut to its first 200 characters.
  std::string long_title(300, 'T');
  Extracted longer = extract(dir.write("long.html", "<title>" + long_title + "</title>x"));
  EXPECT_EQ(longer.title, std::string(200, 'T'));

  // A page with a title but no body text gives no blocks and no error, and still keeps its title.
  Extracted empty = extract(dir.write("empty.html", "<html><head><title>Only</title></head>"));
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.title, "Only");

  // Latin-1 page with an odd number of bytes.
  Extracted latin = extract(dir.write("latin.html", "<p>caf\xE9</p>"));
  // The lone byte 0xE9 is not valid UTF-8, so the page is read as Latin-1 and the byte becomes é.
  EXPECT_EQ(latin.blocks.at(0).text, "caf\u00E9");
}

}  // namespace
}  // namespace tarnwick::core
