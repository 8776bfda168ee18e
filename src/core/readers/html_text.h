#pragma once
// HTML text: our own streaming tokenizer and the collector built on it.
//
// The tokenizer is given a whole document and reports, in document order and
// to the end of the input, start and end tags (names lower-cased; a tag in
// self-closing form is a start tag followed by an end tag) and character data
// (each run of text between two pieces of markup as one piece, with character
// references resolved by the HTML5 rules). The contents of "script" and
// "style" elements are raw text up to their end tag. Comments, document type
// declarations, processing instructions and CDATA sections report nothing, and
// a tag cut off by the end of the input is dropped. It never fails and works
// in one pass with no look-back, so its time is linear in the input.
//
// Everything here is single-threaded per object; distinct objects may be used
// from different threads.

#include <string>
#include <string_view>

namespace tarnwick::core {

// Receives the tokenizer's events. The views are valid only during the call.
class HtmlHandler {
 public:
  virtual ~HtmlHandler() = default;
  virtual void start_tag(std::string_view name) = 0;
  virtual void end_tag(std::string_view name) = 0;
  virtual void data(std::string_view text) = 0;
};

// Tokenizes a whole UTF-8 document, calling `handler` for each event.
void tokenize_html(std::string_view document, HtmlHandler& handler);

// Resolves the named and numeric character references of UTF-8 text as in
// HTML character data: named references by the longest match in the HTML5
// table (legacy names such as "&amp" also without ";"), numeric ones with the
// HTML5 replacements (NUL, surrogates and values past U+10FFFF give U+FFFD;
// 0x80..0x9F are read as Windows-1252). Anything else stays as written.
std::string unescape_html(std::string_view text);

// Collects the visible text and the title of an HTML document. Feed it the
// whole document once, then read `title()` and `text()`.
//
// Text inside svg, head, style, script and noscript is dropped; the end tags
// of p, br, h1-h6, li, tr, div, article, section and blockquote each add a
// line feed, and so do their start tags outside skipped parts unless the text
// so far is empty or ends with one (an element that then collects nothing
// breaks once); the start tags of td and th add a space unless the text so far
// is empty or ends with white space; white-space-only data becomes one space
// on the same terms; data inside "title" goes to the title, stripped, with no
// separator between pieces.
class HtmlTextCollector : public HtmlHandler {
 public:
  void feed(std::string_view document);

  // The collected title (may be empty).
  const std::string& title() const { return title_; }
  // The collected text, squashed.
  std::string text() const;

  void start_tag(std::string_view name) override;
  void end_tag(std::string_view name) override;
  void data(std::string_view text) override;

 private:
  bool ends_with_space() const;

  std::string parts_;
  std::string title_;
  int skip_depth_ = 0;
  bool in_title_ = false;
  // The last line feed came from a break start tag and nothing followed it.
  bool break_pending_ = false;
};

}  // namespace tarnwick::core
