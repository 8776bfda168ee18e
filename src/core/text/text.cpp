#include "core/text/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/base/utf8.h"

namespace tarnwick::core {

const std::unordered_set<std::string_view> kStopwords = {
    "a",   "an",  "as",  "at",  "be",  "by",  "he",  "in",   "is",   "it",   "of",   "on",  "to",
    "and", "are", "for", "has", "its", "the", "was", "from", "that", "were", "will", "with"};

namespace {

// ---------------------------------------------------------------------------
// Folding one code point.
//
// NFKD decomposes each character on its own and only reorders combining marks,
// which are all removed afterwards; the root-locale full lower-case mapping is
// context-free except for the final-sigma rule of U+03A3. So, sigma aside,
// normalising a text is the same as concatenating the normalised form of each
// of its code points. Those forms are computed with ICU once per 256-code-point
// page, on first use, and shared by every thread.

struct FoldPage {
  std::array<std::uint32_t, 257> offset{};  // into `data`
  std::array<bool, 256> sigma{};            // decomposes to a capital sigma
  std::string data;
};

constexpr std::size_t kPageCount = 0x110000 >> 8;
std::atomic<const FoldPage*> g_pages[kPageCount];

const icu::Normalizer2& nfkd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return *instance;
}

// NFKD, drop marks of non-zero combining class, lower-case: one whole text.
icu::UnicodeString fold_icu(const icu::UnicodeString& src, bool* sigma) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfkd().normalize(src, status);
  icu::UnicodeString kept;
  for (int32_t k = 0; k < decomposed.length();) {
    const UChar32 c = decomposed.char32At(k);
    k += U16_LENGTH(c);
    if (u_getCombiningClass(c) != 0) continue;
    if (c == 0x03A3 && sigma != nullptr) *sigma = true;
    kept.append(c);
  }
  kept.toLower(icu::Locale::getRoot());
  return kept;
}

// Most code points (punctuation, symbols, letters of caseless scripts) have no
// decomposition, a combining class of zero and no lower-case mapping: their
// normalised form is themselves, known from two property lookups instead of a
// run through the normaliser and the case mapper.
bool folds_to_itself(UChar32 c) {
  return nfkd().isInert(c) && !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED);
}

// The folded forms of `pieces` code points, given one after another in `src`,
// each followed by U+0000: with one run through the normaliser and the case
// mapper for them all. U+0000 has no decomposition, combining class zero and
// no case, so marks never reorder across it and it cuts the final-sigma
// context: each piece folds as it would alone. Whether a piece's
// decomposition holds a capital sigma is noted in `sigma`.
std::vector<std::string> fold_pieces(const icu::UnicodeString& src, std::vector<bool>& sigma) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = nfkd().normalize(src, status);
  std::u16string units;
  units.reserve(static_cast<std::size_t>(decomposed.length()));
  bool piece_sigma = false;
  for (int32_t k = 0; k < decomposed.length();) {
    const UChar32 c = decomposed.char32At(k);
    const int32_t length = U16_LENGTH(c);
    if (c == 0) {
      sigma.push_back(piece_sigma);
      piece_sigma = false;
    } else if (u_getCombiningClass(c) != 0) {
      k += length;
      continue;
    } else if (c == 0x03A3) {
      piece_sigma = true;
    }
    units.append(decomposed.getBuffer() + k, static_cast<std::size_t>(length));
    k += length;
  }
  icu::UnicodeString kept(units.data(), static_cast<int32_t>(units.size()));
  kept.toLower(icu::Locale::getRoot());
  std::string all;
  kept.toUTF8String(all);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t end = all.find('\0'); end != std::string::npos; end = all.find('\0', from)) {
    out.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

const FoldPage* build_page(std::size_t index) {
  auto page = std::make_unique<FoldPage>();
  std::array<UChar32, 256> codes{};
  std::array<bool, 256> itself{};
  std::u16string batch;
  for (std::size_t k = 0; k < 256; ++k) {
    auto c = static_cast<UChar32>((index << 8) | k);
    if (c >= 0xD800 && c <= 0xDFFF) c = utf8::kReplacement;  // never decoded
    codes[k] = c;
    // ASCII is never looked up (it has its own path), kept for completeness.
    itself[k] = c < 0x80 || folds_to_itself(c);
    if (itself[k]) continue;
    if (U_IS_BMP(c)) {
      batch.push_back(static_cast<char16_t>(c));
    } else {
      batch.push_back(U16_LEAD(c));
      batch.push_back(U16_TRAIL(c));
    }
    batch.push_back(u'\0');
  }
  std::vector<bool> sigma;
  const std::vector<std::string> folded =
      fold_pieces(icu::UnicodeString(batch.data(), static_cast<int32_t>(batch.size())), sigma);
  std::size_t next = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    page->offset[k] = static_cast<std::uint32_t>(page->data.size());
    const UChar32 c = codes[k];
    if (c < 0x80) {
      page->data.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (itself[k]) {
      utf8::append(page->data, static_cast<char32_t>(c));
    } else if (next < folded.size() && next < sigma.size()) {
      page->data += folded[next];
      page->sigma[k] = sigma[next];
      ++next;
    }
  }
  page->offset[256] = static_cast<std::uint32_t>(page->data.size());
  return page.release();
}

const FoldPage& page_of(char32_t c) {
  std::atomic<const FoldPage*>& slot = g_pages[c >> 8];
  const FoldPage* page = slot.load(std::memory_order_acquire);
  if (page != nullptr) return *page;
  const FoldPage* built = build_page(c >> 8);
  if (slot.compare_exchange_strong(page, built, std::memory_order_acq_rel)) return *built;
  delete built;  // another thread won the race; `page` now holds its copy
  return *page;
}

// The normalised form of one non-ASCII code point, as UTF-8.
std::string_view fold(char32_t c, bool* sigma) {
  if (c > 0x10FFFF) c = utf8::kReplacement;
  const FoldPage& page = page_of(c);
  const std::size_t k = c & 0xFF;
  if (sigma != nullptr) *sigma = page.sigma[k];
  return std::string_view(page.data).substr(page.offset[k], page.offset[k + 1] - page.offset[k]);
}

// The whole-text path, used when a capital sigma needs its context.
std::string normalize_whole(std::string_view text) {
  icu::UnicodeString src;
  std::size_t i = 0;
  while (i < text.size()) src.append(static_cast<UChar32>(utf8::next(text, i)));
  std::string out;
  fold_icu(src, nullptr).toUTF8String(out);
  return out;
}

constexpr char ascii_lower(unsigned char b) {
  return static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
}

// ASCII characters that are neither cased nor case-ignorable: the final-sigma
// rule looks through letters and the case-ignorable ' . : ^ ` only, so these
// cut its context, and text between them can be lower-cased on its own.
constexpr std::array<bool, 256> make_sigma_cuts() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    t[c] = !letter && c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
  }
  return t;
}
constexpr std::array<bool, 256> kCutsSigma = make_sigma_cuts();

// Eight bytes at a time: the bytes of `w` that are ASCII capitals, lower-cased.
// Each byte's low seven bits plus a constant set the byte's top bit exactly
// when it is at least 'A' (and again past 'Z'), without a carry into the next.
constexpr std::uint64_t lower_eight(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  const std::uint64_t low = w & ~kTops;
  const std::uint64_t from_a = low + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = from_a & ~past_z & ~w & kTops;
  return w | (upper >> 2);
}

void append_lower(std::string& out, const char* p, std::size_t n) {
  const std::size_t o = out.size();
  out.resize(o + n);
  char* d = out.data() + o;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    w = lower_eight(w);
    std::memcpy(d + k, &w, 8);
  }
  for (; k < n; ++k) d[k] = ascii_lower(static_cast<unsigned char>(p[k]));
}

// The end of the run of ASCII bytes that starts at p[i].
std::size_t ascii_run_end(const char* p, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// Tokens.

enum : std::uint8_t { kStart = 1, kCont = 2, kUpper = 4, kHigh = 8 };

constexpr std::array<std::uint8_t, 256> make_token_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kStart | kCont;
  for (int c = '0'; c <= '9'; ++c) t[c] = kStart | kCont;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kStart | kCont | kUpper;
  t['\''] = kCont;
  t['_'] = kCont;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTokenClass = make_token_table();

constexpr char32_t kRightQuote = 0x2019;

// Finds the tokens of normalize(text) without building the normalised text:
// ASCII is classified byte by byte (lower-casing only the tokens that need it),
// and each non-ASCII code point is replaced by its folded form, whose code
// points run through the same rules.
template <class Sink>
void scan_tokens(std::string_view s, Sink&& sink) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool in = false;       // inside a token
  bool folded = false;   // `scratch` holds the token's beginning
  std::size_t span = 0;  // start of the token's current stretch of input ASCII
  std::uint8_t acc = 0;  // classes seen in that stretch
  std::string scratch;

  auto finish = [&](std::size_t end) {
    if (!folded && !(acc & kUpper)) {
      sink(std::string_view(p + span, end - span));
    } else {
      if (!folded) scratch.clear();
      append_lower(scratch, p + span, end - span);
      sink(std::string_view(scratch));
    }
    in = false;
    folded = false;
  };

  for (;;) {
    if (!in) {
      while (i < n && !(kTokenClass[static_cast<unsigned char>(p[i])] & (kStart | kHigh))) ++i;
      if (i >= n) break;
      const std::uint8_t c = kTokenClass[static_cast<unsigned char>(p[i])];
      if (c & kStart) {
        in = true;
        folded = false;
        span = i;
        acc = c;
        ++i;
      }
    }
    if (in) {
      std::uint8_t c;
      while (i < n && ((c = kTokenClass[static_cast<unsigned char>(p[i])]) & kCont)) {
        acc |= c;
        ++i;
      }
      if (i >= n) {
        finish(n);
        break;
      }
      if (!(kTokenClass[static_cast<unsigned char>(p[i])] & kHigh)) {
        finish(i);
        ++i;
        continue;
      }
    }
    // A non-ASCII code point: run its folded form through the token rules.
    const std::size_t at = i;
    const std::string_view form = fold(utf8::next(s, i), nullptr);
    if (in) {
      if (!folded) scratch.clear();
      folded = true;
      append_lower(scratch, p + span, at - span);
    }
    std::size_t k = 0;
    while (k < form.size()) {
      const auto b = static_cast<unsigned char>(form[k]);
      if (b < 0x80) {
        const std::uint8_t c = kTokenClass[b];
        if (in) {
          if (c & kCont) {
            scratch.push_back(ascii_lower(b));
          } else {
            sink(std::string_view(scratch));
            in = false;
            folded = false;
          }
        } else if (c & kStart) {
          in = true;
          folded = true;
          scratch.assign(1, ascii_lower(b));
        }
        ++k;
        continue;
      }
      const std::size_t from = k;
      const char32_t mc = utf8::next(form, k);
      if (!in) continue;
      if (mc == kRightQuote) {
        scratch.append(form.substr(from, k - from));
      } else {
        sink(std::string_view(scratch));
        in = false;
        folded = false;
      }
    }
    if (in) {
      span = i;
      acc = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Sentences.

bool opens_sentence(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '"' || c == '\'' || c == '(' || c == '[';
}

// ---------------------------------------------------------------------------
// Markdown.
//
// The rules below run over a string of code points. Text wholly in ASCII is
// its own sequence of code points, so it runs through them as bytes, without
// the conversion to UTF-32 and back; other text runs as std::u32string. Every
// rule looks only at ASCII characters and at the white-space, word and digit
// class of a code point, which `code` hands over unchanged in both forms.

using U32 = std::u32string;

constexpr char32_t code(char c) { return static_cast<unsigned char>(c); }
constexpr char32_t code(char32_t c) { return c; }

template <class Char>
constexpr bool is_blank(Char c) {
  return c == ' ' || c == '\t';
}

template <class Text>
std::size_t blank_run(const Text& s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_blank(s[j])) ++j;
  return j - i;
}

// The five line-anchored rules, applied in order to one line (no line feed),
// each cutting a marker off the line's front or emptying it.
// None of them adds or removes a line feed, so running them line by line is
// the same as running each over the whole text in turn.
template <class Char>
void strip_line_markers(std::basic_string_view<Char>& line) {
  // Fence lines lose their whole content, info string included.
  std::size_t m = blank_run(line, 0);
  if (m <= 3 && line.size() >= m + 3) {
    const Char c = line[m];
    if ((c == '`' || c == '~') && line[m + 1] == c && line[m + 2] == c) {
      line = {};
      return;
    }
  }
  // Thematic breaks: at least three of - * _ with only blanks between.
  if (m <= 3 && m < line.size()) {
    int marks = 0;
    bool only = true;
    for (std::size_t k = m; k < line.size(); ++k) {
      const Char c = line[k];
      if (c == '-' || c == '*' || c == '_') {
        ++marks;
      } else if (!is_blank(c)) {
        only = false;
        break;
      }
    }
    if (only && marks >= 3) {
      line = {};
      return;
    }
  }
  // ATX heading marker.
  if (m <= 3) {
    std::size_t k = m;
    while (k < line.size() && line[k] == '#') ++k;
    const std::size_t hashes = k - m;
    if (hashes >= 1 && hashes <= 6 && k < line.size() && is_blank(line[k])) {
      line.remove_prefix(k + blank_run(line, k));
      m = blank_run(line, 0);
    }
  }
  // Quote marker: a run of ">" and at most one blank.
  if (m <= 3 && m < line.size() && line[m] == '>') {
    std::size_t k = m;
    while (k < line.size() && line[k] == '>') ++k;
    if (k < line.size() && is_blank(line[k])) ++k;
    line.remove_prefix(k);
    m = blank_run(line, 0);
  }
  // List marker: a bullet, or one or two digits and "." or ")", then blanks.
  if (m <= 8 && m < line.size()) {
    std::size_t k = m;
    const Char c = line[k];
    if (c == '-' || c == '*' || c == '+') {
      ++k;
    } else {
      while (k < line.size() && utf8::is_digit(code(line[k]))) ++k;
      const std::size_t digits = k - m;
      if (digits >= 1 && digits <= 2 && k < line.size() && (line[k] == '.' || line[k] == ')')) {
        ++k;
      } else {
        k = m;
      }
    }
    if (k > m && k < line.size() && is_blank(line[k])) line.remove_prefix(k + blank_run(line, k));
  }
}

// Position of the first character at or after `from` for which `hit` holds, or
// s.size(). Callers ask with non-decreasing `from`, so the answer is cached and
// a whole pass stays linear.
template <class Str, class Pred>
class Finder {
 public:
  Finder(const Str& s, Pred hit) : s_(s), hit_(hit) {}
  std::size_t operator()(std::size_t from) {
    if (cached_ != kNone && cached_ >= from && from >= asked_) return cached_;
    std::size_t k = from;
    while (k < s_.size() && !hit_(s_[k])) ++k;
    asked_ = from;
    cached_ = k;
    return k;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const Str& s_;
  Pred hit_;
  std::size_t asked_ = 0;
  std::size_t cached_ = kNone;
};

// Images (bang = true) and links: "[text](anything but ')')" becomes the text.
template <class Str>
Str replace_links(const Str& s, bool bang) {
  using Char = typename Str::value_type;
  auto bracket_end = [](Char c) { return c == ']' || c == '\n'; };
  auto paren_end = [](Char c) { return c == ')'; };
  Finder<Str, decltype(bracket_end)> find_bracket(s, bracket_end);
  Finder<Str, decltype(paren_end)> find_paren(s, paren_end);
  Str out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  const std::size_t lead = bang ? 2 : 1;  // "![" or "["
  std::size_t i = 0;
  while (i < n) {
    const bool opens = bang ? (s[i] == '!' && i + 1 < n && s[i + 1] == '[') : s[i] == '[';
    if (opens) {
      const std::size_t text_at = i + lead;
      const std::size_t e = find_bracket(text_at);
      const bool text_ok = bang ? true : e > text_at;
      if (e < n && s[e] == ']' && text_ok && e + 1 < n && s[e + 1] == '(') {
        const std::size_t f = find_paren(e + 2);
        if (f < n) {
          out.append(s, text_at, e - text_at);
          i = f + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// "**text**" and "__text__": the delimiter, a non-space, the shortest run that
// ends in a non-space and is followed by the same delimiter (line feeds
// allowed).
template <class Str>
Str replace_strong(const Str& s) {
  using Char = typename Str::value_type;
  const std::size_t n = s.size();
  // Closing candidates per delimiter: positions q with s[q..q+2) the delimiter
  // and a non-space before q, in increasing order.
  std::vector<std::size_t> closes[2];
  for (std::size_t q = 1; q + 1 < n; ++q) {
    if (s[q] == s[q + 1] && (s[q] == '*' || s[q] == '_') && !utf8::is_space(code(s[q - 1]))) {
      closes[s[q] == '*' ? 0 : 1].push_back(q);
    }
  }
  std::size_t cursor[2] = {0, 0};
  Str out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const Char c = s[i];
    if ((c == '*' || c == '_') && i + 2 < n && s[i + 1] == c && !utf8::is_space(code(s[i + 2]))) {
      const int d = c == '*' ? 0 : 1;
      const std::size_t want = i + 3;  // the inner run holds at least one character
      auto& list = closes[d];
      std::size_t& k = cursor[d];
      while (k < list.size() && list[k] < want) ++k;
      if (k < list.size()) {
        const std::size_t q = list[k];
        out.append(s, i + 2, q - (i + 2));
        i = q + 2;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Single "*" or "_" emphasis: not touching a word character or another
// delimiter on the outside, a non-space on the inside, no delimiter or line
// feed within.
template <class Str>
Str replace_emphasis(const Str& s, typename Str::value_type delim) {
  using Char = typename Str::value_type;
  auto stop = [delim](Char c) { return c == delim || c == '\n'; };
  Finder<Str, decltype(stop)> find_stop(s, stop);
  const std::size_t n = s.size();
  Str out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (s[i] == delim && (i == 0 || (!utf8::is_word(code(s[i - 1])) && s[i - 1] != delim)) &&
        i + 1 < n && !utf8::is_space(code(s[i + 1])) && s[i + 1] != delim) {
      const std::size_t e = find_stop(i + 1);
      if (e < n && s[e] == delim && e >= i + 2 && !utf8::is_space(code(s[e - 1])) &&
          (e + 1 == n || (!utf8::is_word(code(s[e + 1])) && s[e + 1] != delim))) {
        out.append(s, i + 1, e - (i + 1));
        i = e + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Code spans: a run of backticks, the shortest run of other characters on one
// line, a run of backticks (of any length).
template <class Str>
Str replace_code(const Str& s) {
  using Char = typename Str::value_type;
  auto stop = [](Char c) { return c == '`' || c == '\n'; };
  Finder<Str, decltype(stop)> find_stop(s, stop);
  const std::size_t n = s.size();
  Str out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (s[i] != '`') {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    std::size_t r = i;
    while (r < n && s[r] == '`') ++r;
    const std::size_t e = r < n ? find_stop(r) : n;
    if (e < n && s[e] == '`' && e > r) {
      std::size_t f = e;
      while (f < n && s[f] == '`') ++f;
      out.append(s, r, e - r);
      i = f;
      continue;
    }
    // Every start inside this run fails the same way.
    out.append(s, i, r - i);
    i = r;
  }
  return out;
}

// The Markdown rules over a whole text, then the white space collapsed. A rule
// whose opening character does not occur leaves the text as it is and is
// skipped; no rule adds a character.
template <class Char>
std::basic_string<Char> flatten(std::basic_string_view<Char> s) {
  using Str = std::basic_string<Char>;
  Str t;
  t.reserve(s.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t nl = s.find('\n', at);
    const bool last = nl == Str::npos;
    std::basic_string_view<Char> line = s.substr(at, last ? Str::npos : nl - at);
    strip_line_markers(line);
    t += line;
    if (last) break;
    t.push_back('\n');
    at = nl + 1;
  }
  if (t.find('[') != Str::npos) {
    t = replace_links(t, true);
    t = replace_links(t, false);
  }
  const bool stars = t.find('*') != Str::npos;
  const bool underscores = t.find('_') != Str::npos;
  if (stars || underscores) t = replace_strong(t);
  if (stars) t = replace_emphasis(t, '*');
  if (underscores) t = replace_emphasis(t, '_');
  if (t.find('`') != Str::npos) t = replace_code(t);

  Str out;
  out.reserve(t.size());
  bool pending_space = false;
  for (const auto c : t) {
    if (utf8::is_space(code(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

bool all_ascii(std::string_view text) {
  return ascii_run_end(text.data(), 0, text.size()) == text.size();
}

// utf8::to_u32 and utf8::from_u32, with their ASCII runs copied directly
// (passages are mostly ASCII even where they are not wholly).
U32 to_code_points(std::string_view text) {
  U32 out(text.size(), U'\0');
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = ascii_run_end(text.data(), i, text.size());
    for (; i < j; ++i) out[o++] = static_cast<unsigned char>(text[i]);
    if (i < text.size()) out[o++] = utf8::next(text, i);
  }
  out.resize(o);
  return out;
}

std::string to_utf8(const U32& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const char* p = text.data();
  const std::size_t n = text.size();
  // Start of the current segment in the input and in the output: just after
  // the last ASCII character that cuts the final-sigma context.
  std::size_t segment_in = 0;
  std::size_t segment_out = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t j = ascii_run_end(p, i, n);
    const std::size_t o = out.size();
    append_lower(out, p + i, j - i);
    for (std::size_t k = j; k > i; --k) {
      if (kCutsSigma[static_cast<unsigned char>(p[k - 1])]) {
        segment_in = k;
        segment_out = o + (k - i);
        break;
      }
    }
    i = j;
    if (i >= n) break;
    bool sigma = false;
    out.append(fold(utf8::next(text, i), &sigma));
    if (sigma) {
      // Whether a capital sigma is word-final depends on its neighbours, so
      // its whole segment goes through ICU in one piece.
      std::size_t end = i;
      while (end < n && !kCutsSigma[static_cast<unsigned char>(p[end])]) ++end;
      out.resize(segment_out);
      out += normalize_whole(text.substr(segment_in, end - segment_in));
      i = end;
    }
  }
  return out;
}

void for_each_token(std::string_view text, const std::function<void(std::string_view)>& sink) {
  scan_tokens(text, sink);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 6 + 1);  // about one token per six bytes of prose
  scan_tokens(text, [&out](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<std::string> content_terms(std::string_view text) {
  std::vector<std::string> out;
  scan_tokens(text, [&out](std::string_view t) {
    if (t.size() > 1 && !kStopwords.contains(t)) out.emplace_back(t);
  });
  return out;
}

std::vector<std::string> sentences(std::string_view text) {
  const std::u32string s = utf8::to_u32(text);
  const std::size_t n = s.size();
  std::vector<std::string> out;
  auto emit = [&](std::size_t from, std::size_t to) {
    std::u32string piece = utf8::strip(std::u32string_view(s).substr(from, to - from));
    if (!piece.empty()) out.push_back(utf8::from_u32(piece));
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // White space after ". ! ?" that is followed by a sentence opener.
    if (i > 0 && utf8::is_space(s[i]) && (s[i - 1] == '.' || s[i - 1] == '!' || s[i - 1] == '?')) {
      std::size_t j = i;
      while (j < n && utf8::is_space(s[j])) ++j;
      if (j < n && opens_sentence(s[j])) {
        emit(start, i);
        start = i = j;
        continue;
      }
    }
    // Two or more line feeds in a row.
    if (s[i] == '\n' && i + 1 < n && s[i + 1] == '\n') {
      std::size_t j = i;
      while (j < n && s[j] == '\n') ++j;
      emit(start, i);
      start = i = j;
      continue;
    }
    ++i;
  }
  emit(start, n);
  return out;
}

std::string plain_text(std::string_view text) {
  if (all_ascii(text)) return flatten(text);
  return to_utf8(flatten(std::u32string_view(to_code_points(text))));
}

std::string clip(std::string_view text, int width) {
  const std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
  if (utf8::length(text) <= w) return std::string(text);
  std::u32string cut = utf8::to_u32(text).substr(0, w);
  while (!cut.empty() && utf8::is_space(cut.back())) cut.pop_back();
  const std::size_t space = cut.rfind(U' ');
  // position > 0.6 x width, in exact integer arithmetic.
  if (space != std::u32string::npos && 5 * space > 3 * w) cut.resize(space);
  while (!cut.empty() &&
         (cut.back() == ' ' || cut.back() == ',' || cut.back() == ';' || cut.back() == ':'))
    cut.pop_back();
  cut.push_back(U'\u2026');
  return utf8::from_u32(cut);
}

std::vector<std::string> unique_in_order(std::vector<std::string> terms) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& t : terms) {
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tarnwick::core
