#include "core/text/chunk.h"

#include <cstring>
#include <utility>

#include "core/base/utf8.h"

namespace tarnwick::core {

namespace {

// Everything below works on well-formed UTF-8, which the entry points make
// sure of; that lets code points be counted by their lead bytes and white
// space be judged from either end.

constexpr std::size_t kMaxHeading = 160;
// A paragraph up to this long stays whole, and so does a sentence.
constexpr std::size_t kWholeParagraph = 2 * kTargetChars;
// The longest a passage may grow by taking short ends of blocks: a whole
// paragraph after an overlap and its line feeds, plus one short end.
constexpr std::size_t kLongestJoined = kWholeParagraph + kOverlapChars + 4 + 2 + kMinChars;

std::string_view well_formed(std::string_view text, std::string& storage) {
  if (utf8::valid(text)) return text;
  storage = utf8::sanitize(text);
  return storage;
}

std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Byte length of the white-space code point that ends at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return utf8::is_space(last) ? 1 : 0;
  std::size_t lead = end - 1;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  return utf8::space_at(s, lead) == end - lead ? end - lead : 0;
}

std::string_view strip_view(std::string_view s) {
  std::size_t b = 0;
  while (std::size_t w = utf8::space_at(s, b)) b += w;
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t w = space_before(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

bool only_space(std::string_view s) { return strip_view(s).empty(); }

// Byte offset of the start of the last `chars` code points of s.
std::size_t last_code_points(std::string_view s, std::size_t chars) {
  std::size_t i = s.size();
  std::size_t seen = 0;
  while (i > 0 && seen < chars) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return i;
}

std::string tail_of(std::string_view text, std::size_t length, std::size_t chars) {
  if (length <= chars) return std::string(text);
  std::string_view last = text.substr(last_code_points(text, chars));
  const std::size_t space = last.find(' ');
  if (space != std::string_view::npos) last.remove_prefix(space + 1);
  return std::string(last);
}

bool upper_line_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '\'' ||
         c == '&' || c == '/' || c == '-';
}

std::string first_code_points(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) break;
      ++seen;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

// The heading of one line of well-formed text. Hand-written so that the common
// case, a line of prose, is rejected after a character or two.
std::optional<std::string> heading_of(std::string_view line) {
  const std::size_t n = line.size();
  // At most three white-space characters before the marker or the capital.
  std::size_t i = 0;
  int lead = 0;
  while (std::size_t w = utf8::space_at(line, i)) {
    if (++lead > 3) return std::nullopt;
    i += w;
  }
  if (i >= n) return std::nullopt;

  if (line[i] == '#') {
    std::size_t k = i;
    while (k < n && line[k] == '#') ++k;
    if (k - i > 6 || utf8::space_at(line, k) == 0) return std::nullopt;
    std::size_t start = k;
    while (std::size_t w = utf8::space_at(line, start)) start += w;
    if (start >= n) return std::nullopt;
    // The text runs up to the longest tail made of white space, a run of "#"
    // and white space, but holds at least its first character.
    std::size_t e = n;
    while (std::size_t w = space_before(line, e)) e -= w;
    while (e > 0 && line[e - 1] == '#') --e;
    while (std::size_t w = space_before(line, e)) e -= w;
    std::size_t first_end = start + 1;
    while (first_end < n && (static_cast<unsigned char>(line[first_end]) & 0xC0) == 0x80)
      ++first_end;
    const std::size_t end = std::max(e, first_end);
    return first_code_points(strip_view(line.substr(start, end - start)), kMaxHeading);
  }

  const auto capital = static_cast<unsigned char>(line[i]);
  if (capital < 'A' || capital > 'Z') return std::nullopt;
  // A capital, then 3 to 70 allowed characters, then white space to the end.
  // Spaces belong to both, so trailing spaces may count towards the three.
  std::size_t t_end = n;
  while (std::size_t w = space_before(line, t_end)) t_end -= w;
  const std::size_t body = t_end - (i + 1);  // bytes; allowed characters are ASCII
  if (body > 70) return std::nullopt;
  int words = 1;
  for (std::size_t k = i + 1; k < t_end; ++k) {
    const auto c = static_cast<unsigned char>(line[k]);
    if (!upper_line_char(c)) return std::nullopt;
    if (c != ' ' && line[k - 1] == ' ') ++words;
  }
  std::size_t spaces = 0;
  while (t_end + spaces < n && line[t_end + spaces] == ' ') ++spaces;
  if (body + spaces < 3) return std::nullopt;
  if (words > 10) return std::nullopt;
  return std::string(line.substr(i, t_end - i));
}

// Calls take(piece) for the pieces of a sentence too long to be a passage of
// its own (a minified file, a log line, a table row): each at most
// kTargetChars code points, ending at the last white space of its second half,
// or cut after kTargetChars code points when that half holds none. The white
// space at a cut belongs to neither piece.
template <class Take>
void for_each_piece(std::string_view s, Take&& take) {
  while (!s.empty()) {
    std::size_t i = 0;
    std::size_t chars = 0;
    std::size_t cut = std::string_view::npos;
    std::size_t resume = 0;
    while (i < s.size() && chars < kTargetChars) {
      if (const std::size_t w = utf8::space_at(s, i)) {
        if (chars >= kTargetChars / 2) {
          cut = i;
          resume = i + w;
        }
        i += w;
      } else {
        utf8::next(s, i);
      }
      ++chars;
    }
    if (i >= s.size()) {
      take(s);
      return;
    }
    if (const std::size_t w = utf8::space_at(s, i)) {
      cut = i;
      resume = i + w;
    } else if (cut == std::string_view::npos) {
      cut = i;
      resume = i;
    }
    take(strip_view(s.substr(0, cut)));
    s = strip_view(s.substr(resume));
  }
}

// Calls emit(paragraph, length in code points) for each paragraph of
// well-formed text. A paragraph's view is valid only during the call.
template <class Emit>
void for_each_paragraph(std::string_view text, Emit&& emit) {
  auto piece = [&](std::size_t from, std::size_t to) {
    const std::string_view p = strip_view(text.substr(from, to - from));
    if (p.empty()) return;
    const std::size_t length = count(p);
    if (length <= kWholeParagraph) {
      emit(p, length);
      return;
    }
    // Re-pack from sentences: pieces split at white space after . ! ?
    std::string buffer;
    std::size_t buffered = 0;
    auto add_piece = [&](std::string_view s, std::size_t len) {
      if (!buffer.empty() && buffered + len + 1 > kTargetChars) {
        const std::string_view out = strip_view(buffer);
        emit(out, count(out));
        buffer.clear();
        buffered = 0;
      }
      buffer.append(s);
      buffer.push_back(' ');
      buffered += len + 1;
    };
    auto add_sentence = [&](std::string_view s) {
      const std::size_t len = count(s);
      if (len <= kWholeParagraph) {
        add_piece(s, len);
        return;
      }
      for_each_piece(s, [&](std::string_view piece) { add_piece(piece, count(piece)); });
    };
    std::size_t start = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const char c = p[k];
      if (c != '.' && c != '!' && c != '?') continue;
      std::size_t j = k + 1;
      while (std::size_t w = utf8::space_at(p, j)) j += w;
      if (j == k + 1) continue;
      add_sentence(p.substr(start, k + 1 - start));
      start = j;
      k = j - 1;
    }
    add_sentence(p.substr(start));
    const std::string_view out = strip_view(buffer);
    if (!out.empty()) emit(out, count(out));
  };

  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(text.data() + i, '\n', n - i);
    if (hit == nullptr) break;
    const std::size_t nl = static_cast<const char*>(hit) - text.data();
    // The white-space run from this line feed on; two or more line feeds in
    // it make a paragraph break.
    std::size_t j = nl;
    int feeds = 0;
    while (j < n) {
      if (text[j] == '\n') {
        ++feeds;
        ++j;
      } else if (std::size_t w = utf8::space_at(text, j)) {
        j += w;
      } else {
        break;
      }
    }
    if (feeds >= 2) {
      piece(start, nl);
      start = j;
    }
    i = j;
  }
  piece(start, n);
}

}  // namespace

std::optional<std::string> heading_of_line(std::string_view line) {
  std::string storage;
  return heading_of(well_formed(line, storage));
}

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::string storage;
  std::vector<std::string> out;
  for_each_paragraph(well_formed(text, storage),
                     [&out](std::string_view p, std::size_t) { out.emplace_back(p); });
  return out;
}

std::string tail_chars(std::string_view text, std::size_t chars) {
  std::string storage;
  const std::string_view t = well_formed(text, storage);
  return tail_of(t, count(t), chars);
}

void for_each_chunk(const std::vector<Block>& blocks, const std::function<void(Chunk&)>& take) {
  // The passage cut last, held back because a short end of the next block may
  // still join it.
  std::optional<Chunk> last;
  const auto cut = [&](Chunk chunk) {
    if (last) take(*last);
    last = std::move(chunk);
  };
  int next_ordinal = 0;
  std::optional<std::string> current_heading;
  std::string storage;
  std::string buffer;
  for (const Block& block : blocks) {
    const std::string_view text = well_formed(block.text, storage);
    buffer.clear();
    std::size_t buffered = 0;  // code points in `buffer`
    std::optional<std::string> buffer_heading = current_heading;

    for_each_paragraph(text, [&](std::string_view paragraph, std::size_t length) {
      const std::string_view first_line = paragraph.substr(0, paragraph.find('\n'));
      if (auto heading = heading_of(first_line)) {
        current_heading = std::move(heading);
        // A heading lives only in the passages' heading field, never in their text.
        if (only_space(buffer)) buffer_heading = current_heading;
        if (first_line.size() == paragraph.size()) return;
      }
      if (!buffer.empty() && buffered + length + 2 > kTargetChars) {
        cut(Chunk{std::string(strip_view(buffer)), next_ordinal++, buffer_heading, block.page});
        std::string overlap = tail_of(buffer, buffered, kOverlapChars);
        buffered = count(overlap) + 2;
        buffer = std::move(overlap);
        buffer.append("\n\n");
        buffer_heading = current_heading;
      }
      buffer.append(paragraph);
      buffer.append("\n\n");
      buffered += length + 2;
    });

    const std::string_view remainder = strip_view(buffer);
    if (remainder.empty()) continue;
    const std::size_t remainder_length = count(remainder);
    if (remainder_length < kMinChars && last && last->page == block.page &&
        count(last->text) + 2 + remainder_length <= kLongestJoined) {
      // A short end of block joins the passage before it, keeping that
      // passage's ordinal, heading and page, as long as that passage stays
      // within kLongestJoined: a run of many short blocks (an archive of
      // thousands of tiny pages) must not grow one passage without end. Both
      // texts are already stripped, so the joined one is too.
      last->text.append("\n\n");
      last->text.append(remainder);
    } else {
      cut(Chunk{std::string(remainder), next_ordinal++, buffer_heading, block.page});
    }
  }
  if (last) take(*last);
}

std::vector<Chunk> chunk_blocks(const std::vector<Block>& blocks) {
  std::vector<Chunk> out;
  for_each_chunk(blocks, [&out](Chunk& chunk) { out.push_back(std::move(chunk)); });
  return out;
}

}  // namespace tarnwick::core
