/*
 * Turns an HTML document into tag and text events in one forward pass, and collects visible text
 * from those events. Tokenizer::run finds each "<", asks scan whether markup starts there, flushes
 * the text before it through unescape_html, then reports the tag to an HtmlHandler; a script or
 * style body goes to data raw. HtmlTextCollector is such a handler, whose skip_depth_, in_title_
 * and break_pending_ carry state between callbacks, so events must come in document order.
 */
#include "core/readers/html_text.h"

#include <algorithm>
#include <array>

#include "core/base/utf8.h"
#include "core/readers/html_entities.h"
#include "core/readers/reader_support.h"

namespace tarnwick::core {

namespace {

constexpr std::array<std::string_view, 5> kSkip = {"svg", "head", "style", "script", "noscript"};
constexpr std::array<std::string_view, 14> kBreak = {"p",   "br",      "h1",      "h2",        "h3",
                                                     "h4",  "h5",      "h6",      "li",        "tr",
                                                     "div", "article", "section", "blockquote"};

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// HTML's own white space inside markup.
bool is_markup_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Code points that numeric references 0x80..0x9F stand for (Windows-1252);
// 0 where that code page leaves a hole and the value is kept.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// "&#129;" (0x81) falls on a hole in the table and stays U+0081, while "&#0;" and "&#xD800;" give
// U+FFFD.
char32_t numeric_reference_value(char32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return utf8::kReplacement;
  if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0) return kWindows1252[v - 0x80];
  return v;
}

// lower_bound needs the table sorted in byte order, which is how std::string_view compares; only
// an exact entry is returned, never a longer name it prefixes.
const NamedReference* find_named(std::string_view name) {
  const auto table = named_references();
  const auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const NamedReference& r, std::string_view key) { return r.name() < key; });
  if (it == table.end() || it->name() != name) return nullptr;
  return &*it;
}

void append_reference(std::string& out, const NamedReference& r) {
  utf8::append(out, r.first);
  if (r.second != 0) utf8::append(out, r.second);
}

// Resolves the reference whose "&" is at text[amp]. Appends what it stands
// for and returns the position after it, or returns `amp` when there is no
// reference there (the "&" is then ordinary text).
std::size_t resolve_reference(std::string_view t, std::size_t amp, std::string& out) {
  std::size_t j = amp + 1;
  if (j < t.size() && t[j] == '#') {
    ++j;
    const bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_start = j;
    char32_t value = 0;
    while (j < t.size()) {
      const int d = hex ? hex_digit(t[j]) : (is_ascii_digit(t[j]) ? t[j] - '0' : -1);
      if (d < 0) break;
      // Saturate: anything past U+10FFFF is replaced anyway.
      value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
      ++j;
    }
    // "&#;" and "&#x;" hold no digits, so the "&" stays text.
    if (j == digits_start) return amp;
    // The ";" is optional: "&#65x" gives "A" and leaves "x" as text.
    if (j < t.size() && t[j] == ';') ++j;
    utf8::append(out, numeric_reference_value(value));
    return j;
  }
  // Names are at most 32 characters long, the final ";" included.
  std::size_t end = j;
  while (end < t.size() && end - j < 32 && is_ascii_alnum(t[end])) ++end;
  // A name must start with an ASCII letter or digit, so "& b" stays text.
  if (end == j) return amp;
  if (end < t.size() && t[end] == ';') {
    // With a ";" after the run, the name is looked up together with it, as "amp;" for "&amp;".
    if (const NamedReference* r = find_named(t.substr(j, end + 1 - j))) {
      append_reference(out, *r);
      return end + 1;
    }
  }
  // The longest legacy name (one written without ";") that begins the run.
  for (std::size_t len = end - j; len >= 2; --len) {
    if (const NamedReference* r = find_named(t.substr(j, len))) {
      append_reference(out, *r);
      return j + len;
    }
  }
  return amp;
}

struct Markup {
  enum Kind { kNone, kStartTag, kEndTag, kIgnored } kind = kNone;
  std::size_t end = 0;  // position after the markup
  bool self_closing = false;
};

class Tokenizer {
 public:
  Tokenizer(std::string_view s, HtmlHandler& h) : s_(s), h_(h) {}

  // text_start trails pos: a "<" that starts no markup moves pos past it but not text_start, so
  // that "<" stays inside the text of a single data call.
  void run() {
    std::size_t pos = 0;
    std::size_t text_start = 0;
    while (true) {
      const std::size_t lt = s_.find('<', pos);
      if (lt == std::string_view::npos) break;
      const Markup m = scan(lt);
      if (m.kind == Markup::kNone) {
        pos = lt + 1;
        continue;
      }
      flush(text_start, lt);
      pos = text_start = m.end;
      if (m.kind == Markup::kStartTag) {
        h_.start_tag(name_);
        if (m.self_closing) {
          h_.end_tag(name_);
        } else if (name_ == "script" || name_ == "style") {
          // The body never goes through scan, so "<b>" inside a script is no tag and "&amp;" there
          // is not resolved.
          const std::size_t close = raw_text_end(pos);
          if (close > pos) h_.data(s_.substr(pos, close - pos));
          // The end tag is left at close, where the next pass of the loop reports it as an
          // ordinary end tag.
          pos = text_start = close;
        }
      } else if (m.kind == Markup::kEndTag) {
        h_.end_tag(name_);
      }
    }
    flush(text_start, s_.size());
  }

 private:
  void flush(std::size_t from, std::size_t to) {
    if (to <= from) return;
    const std::string_view text = s_.substr(from, to - from);
    if (text.find('&') == std::string_view::npos) {
      h_.data(text);
    } else {
      h_.data(unescape_html(text));
    }
  }

  std::size_t skip_space(std::size_t j) const {
    while (j < s_.size() && is_markup_space(s_[j])) ++j;
    return j;
  }

  std::size_t after_next(char c, std::size_t from) const {
    const std::size_t k = s_.find(c, from);
    return k == std::string_view::npos ? s_.size() : k + 1;
  }

  // Reads a tag name starting at j into name_ (lower-cased) and the
  // attributes after it. A tag cut off by the end of the input is ignored.
  Markup tag(Markup::Kind kind, std::size_t j) {
    const std::size_t start = j;
    while (j < s_.size() && !is_markup_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    name_.assign(s_.substr(start, j - start));
    for (char& c : name_) c = ascii_lower(c);
    Markup m;
    m.kind = kind;
    while (true) {
      j = skip_space(j);
      if (j >= s_.size()) break;
      const char c = s_[j];
      if (c == '>') {
        m.end = j + 1;
        return m;
      }
      if (c == '/') {
        if (j + 1 < s_.size() && s_[j + 1] == '>') {
          m.end = j + 2;
          // "</p/>" is a plain end tag; only start tags become self-closing.
          m.self_closing = kind == Markup::kStartTag;
          return m;
        }
        // A lone "/" between attributes, as in "<a / href=x>", is skipped.
        ++j;
        continue;
      }
      // An attribute name (its first character may be anything, even "=").
      ++j;
      while (j < s_.size() && !is_markup_space(s_[j]) && s_[j] != '/' && s_[j] != '>' &&
             s_[j] != '=') {
        ++j;
      }
      j = skip_space(j);
      if (j < s_.size() && s_[j] == '=') {
        j = skip_space(j + 1);
        if (j >= s_.size()) break;
        const char q = s_[j];
        if (q == '"' || q == '\'') {
          const std::size_t close = s_.find(q, j + 1);
          // A ">" inside quotes, as in title="a>b", does not end the tag; an unclosed quote cuts
          // the tag off.
          if (close == std::string_view::npos) break;
          j = close + 1;
        } else {
          while (j < s_.size() && !is_markup_space(s_[j]) && s_[j] != '>') ++j;
        }
      }
    }
    // A cut-off tag consumes everything from its "<" to the end, so run flushes no text after it.
    m.kind = Markup::kIgnored;
    m.end = s_.size();
    return m;
  }

  Markup ignored_until(std::size_t end) const {
    Markup m;
    m.kind = Markup::kIgnored;
    m.end = end;
    return m;
  }

  // "<!-->" and "<!--->" end at once; otherwise the comment ends at the first "-->" or "--!>", and
  // an unclosed one swallows the rest.
  Markup comment(std::size_t lt) const {
    std::size_t j = lt + 4;
    if (s_.substr(j, 1) == ">") return ignored_until(j + 1);
    if (s_.substr(j, 2) == "->") return ignored_until(j + 2);
    // Searching again from k + 1 lets "--->" match on its last two dashes.
    for (std::size_t k = s_.find("--", j); k != std::string_view::npos; k = s_.find("--", k + 1)) {
      if (s_.substr(k + 2, 1) == ">") return ignored_until(k + 3);
      if (s_.substr(k + 2, 2) == "!>") return ignored_until(k + 4);
    }
    return ignored_until(s_.size());
  }

  Markup scan(std::size_t lt) {
    if (lt + 1 >= s_.size()) return {};
    const char c = s_[lt + 1];
    if (is_ascii_letter(c)) return tag(Markup::kStartTag, lt + 1);
    if (c == '/') {
      if (lt + 2 >= s_.size()) return {};
      const char c2 = s_[lt + 2];
      if (is_ascii_letter(c2)) return tag(Markup::kEndTag, lt + 2);
      if (c2 == '>') return ignored_until(lt + 3);
      // "</" before anything but a letter or ">", as in "</ 3>", ends at the next ">".
      return ignored_until(after_next('>', lt + 2));
    }
    if (c == '!') {
      if (s_.substr(lt, 4) == "<!--") return comment(lt);
      if (s_.substr(lt, 9) == "<![CDATA[") {
        const std::size_t k = s_.find("]]>", lt + 9);
        return ignored_until(k == std::string_view::npos ? s_.size() : k + 3);
      }
      // Declarations such as "<!DOCTYPE html>" end at the next ">".
      return ignored_until(after_next('>', lt + 2));
    }
    // Processing instructions end at the next ">", not at "?>".
    if (c == '?') return ignored_until(after_next('>', lt + 2));
    return {};
  }

  // Where the raw text of the element named name_ ends: at "</" followed by
  // its name in any case and then white space, "/" or ">"; or the end.
  std::size_t raw_text_end(std::size_t from) const {
    for (std::size_t k = s_.find("</", from); k != std::string_view::npos;
         k = s_.find("</", k + 2)) {
      const std::size_t after = k + 2 + name_.size();
      // after must index a real character, so "</script" at the very end ends nothing and the body
      // runs to the end of the input.
      if (after >= s_.size()) break;
      bool same = true;
      for (std::size_t i = 0; i < name_.size() && same; ++i) {
        same = ascii_lower(s_[k + 2 + i]) == name_[i];
      }
      const char next = s_[after];
      // "</scripts>" does not close a script: a delimiter must follow the name.
      if (same && (is_markup_space(next) || next == '/' || next == '>')) return k;
    }
    return s_.size();
  }

  std::string_view s_;
  HtmlHandler& h_;
  std::string name_;
};

bool has_non_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!utf8::is_space(utf8::next(text, i))) return true;
  }
  return false;
}

}  // namespace

std::string unescape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    const std::size_t next = resolve_reference(text, amp, out);
    // No reference: the "&" is copied and the scan resumes after it, so "&&amp;" gives "&&".
    if (next == amp) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = next;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

void tokenize_html(std::string_view document, HtmlHandler& handler) {
  Tokenizer(document, handler).run();
}

void HtmlTextCollector::feed(std::string_view document) { tokenize_html(document, *this); }

std::string HtmlTextCollector::text() const { return squash(parts_); }

// Steps back over UTF-8 continuation bytes to the start of the last character, so a multi-byte
// character is decoded whole before it is tested.
bool HtmlTextCollector::ends_with_space() const {
  std::size_t i = parts_.size();
  while (i > 0 && (static_cast<unsigned char>(parts_[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return false;
  --i;
  return utf8::is_space(utf8::next(parts_, i));
}

void HtmlTextCollector::start_tag(std::string_view name) {
  // A count rather than a flag, so nested skipped elements end only at the outermost one's end
  // tag.
  if (in_set(kSkip, name)) ++skip_depth_;
  if (name == "title") in_title_ = true;
  if (skip_depth_ > 0 || parts_.empty()) return;
  // Where a paragraph, item or cell begins the page shows a break or a gap,
  // whether or not the previous one was closed.
  if (in_set(kBreak, name) && parts_.back() != '\n') {
    parts_.push_back('\n');
    break_pending_ = true;
  } else if ((name == "td" || name == "th") && !ends_with_space()) {
    parts_.push_back(' ');
    break_pending_ = false;
  }
}

void HtmlTextCollector::end_tag(std::string_view name) {
  // The depth check keeps a stray "</style>" from driving skip_depth_ below zero.
  if (in_set(kSkip, name) && skip_depth_ > 0) --skip_depth_;
  if (name == "title") in_title_ = false;
  if (!in_set(kBreak, name)) return;
  // An element that collected nothing after its start tag's break (an empty
  // paragraph, "<br/>") breaks once, as it did before start tags broke.
  if (break_pending_) {
    break_pending_ = false;
    return;
  }
  // "<p>a</p><p>b</p>" gives "a\nb\n": the first start tag meets empty text and the second meets
  // "\n", so only the end tags break; in "x<br/>y" the start tag alone breaks.
  parts_.push_back('\n');
}

void HtmlTextCollector::data(std::string_view text) {
  // Checked before skip_depth_, since the title normally sits inside head, which is skipped.
  if (in_title_) {
    title_ += utf8::strip(text);
    return;
  }
  if (skip_depth_ > 0) return;
  // Real text clears break_pending_, so the element's end tag breaks again.
  if (has_non_space(text)) {
    parts_.append(text);
    break_pending_ = false;
  } else if (!parts_.empty() && !ends_with_space()) {
    // The space between two inline elements keeps their words apart.
    parts_.push_back(' ');
    break_pending_ = false;
  }
}

}  // namespace tarnwick::core
