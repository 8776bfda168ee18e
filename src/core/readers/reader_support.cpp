/*
 * Supports the readers with file input, text decoding and title derivation. ReadOnlyFile opens a
 * path and accepts only regular files, then reads at most a given byte limit. decode_text turns
 * those bytes into UTF-8, and squash collapses whitespace. title_from picks a "# " heading near
 * the top of the text or falls back to the file's name, and single_block_document wraps a whole
 * text as one block under that title. OS error numbers become error kinds via throw_os_error.
 */
#include "core/readers/reader_support.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/base/error.h"
#include "core/base/utf8.h"

namespace tarnwick::core {

namespace {

// Only this many leading lines are searched for a "# " heading.
constexpr std::size_t kTitleLines = 12;

// Length of the line boundary starting at text[i] (0 when there is none):
// LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // CR LF counts as one 2-byte break, so the line after it does not start with an empty line.
  if (c == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
    return 2;
  }
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto c2 = static_cast<unsigned char>(text[i + 2]);
    if (c2 == 0xA8 || c2 == 0xA9) return 3;
  }
  return 0;
}

// Bytes in UTF-16 order are assumed little-endian unless a byte-order mark says otherwise, and the
// mark is skipped. Odd lengths and unpaired surrogates return false, so decode_text moves on to
// its next fallback.
bool decode_utf16(std::string_view bytes, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  bool little = true;
  std::size_t i = 0;
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      little = false;
      i = 2;
    }
  }
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[k]);
    const auto b = static_cast<unsigned char>(bytes[k + 1]);
    return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  out.clear();
  out.reserve(bytes.size());
  while (i < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i >= bytes.size()) return false;
      const char32_t low = unit(i);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 2;
      // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    utf8::append(out, u);
  }
  return true;
}

}  // namespace

// ---- Files -------------------------------------------------------------------

void throw_os_error(int err) {
  const std::string message = std::strerror(err);
  // ENOENT and ENOTDIR both mean the path does not lead to a file; any errno not listed becomes a
  // read error.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      fail(ErrorKind::kFileNotFound, message);
    case EACCES:
    case EPERM:
      fail(ErrorKind::kPermissionDenied, message);
    case EISDIR:
      fail(ErrorKind::kIsADirectory, message);
    default:
      fail(ErrorKind::kReadError, message);
  }
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; the type
  // check below then refuses it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw_os_error(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // errno is saved before close(), which may overwrite it.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw_os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);
    // FIFOs, sockets and devices end up here; directories get their own kind above.
    fail(ErrorKind::kNotARegularFile, "not a regular file");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// After this the caller owns the descriptor, and the destructor no longer closes it.
int ReadOnlyFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string ReadOnlyFile::read_up_to(std::uint64_t limit) {
  std::string out;
  // The size from fstat is only a hint: the file may change while it is read.
  // One byte more than the size, so that the read that meets the end of the
  // file needs no growth: growing would double the buffer of a large file.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size_ + 1)));
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) {
      // A file that grew since fstat is read on in 64 KiB steps, never past the limit.
      const std::uint64_t grown = std::min<std::uint64_t>(limit, out.size() + 65536);
      out.resize(static_cast<std::size_t>(grown));
    }
    const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// ---- Text --------------------------------------------------------------------

std::string decode_text(std::string bytes) {
  // Input is tried first as UTF-8, then as UTF-16, and finally each byte is taken as the code
  // point of the same value (Latin-1). The last step cannot fail.
  if (utf8::valid(bytes)) return bytes;
  std::string out;
  if (decode_utf16(bytes, out)) return out;
  out.clear();
  // Bytes 0x80 and above become two UTF-8 bytes, so some growth is reserved.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) utf8::append(out, static_cast<unsigned char>(c));
  return out;
}

std::string read_text(const std::filesystem::path& path, std::uint64_t limit) {
  ReadOnlyFile file(path);
  return decode_text(file.read_up_to(limit));
}

std::string squash(std::string_view text) { return squash(std::string(text)); }

std::string squash(std::string&& text) {
  // Squashed in place: each step reads at least the character it writes, so
  // the write position never passes the read position.
  std::size_t w = 0;
  int newlines = 0;  // line feeds just written
  bool in_space = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      in_space = false;
      if (newlines < 2) text[w++] = '\n';
      ++newlines;
      continue;
    }
    const bool nbsp = c == '\xC2' && i + 1 < n && text[i + 1] == '\xA0';
    if (c == ' ' || c == '\t' || nbsp) {
      if (nbsp) ++i;
      if (!in_space) text[w++] = ' ';
      in_space = true;
      newlines = 0;
      continue;
    }
    in_space = false;
    newlines = 0;
    text[w++] = c;
  }
  text.resize(w);
  std::string& out = text;
  // Strip in place: a forward scan of the whole text would cost as much as
  // the squash itself.
  std::size_t b = 0;
  while (b < out.size()) {
    std::size_t next = b;
    if (!utf8::is_space(utf8::next(out, next))) break;
    b = next;
  }
  std::size_t e = out.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    std::size_t after = start;
    // Stops unless the last character is whitespace and decoding it ends exactly at e.
    if (!utf8::is_space(utf8::next(out, after)) || after != e) break;
    e = start;
  }
  out.erase(e);
  out.erase(0, b);
  return std::move(text);
}

std::string cut(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Counts code points, not bytes: "héllo" cut to 2 gives "hé", which is 3 bytes.
  for (std::size_t k = 0; k < max_chars && i < text.size(); ++k) utf8::next(text, i);
  return std::string(text.substr(0, i));
}

std::string title_from(const std::filesystem::path& path, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t line = 0; line < kTitleLines && start < text.size(); ++line) {
    std::size_t end = start;
    std::size_t brk = 0;
    while (end < text.size() && (brk = line_break_at(text, end)) == 0) ++end;
    const std::string stripped = utf8::strip(text.substr(start, end - start));
    // Only "# " matches, so "## Part" or "#tag" is not taken as a title.
    if (stripped.size() >= 2 && stripped[0] == '#' && stripped[1] == ' ') {
      return cut(utf8::strip(std::string_view(stripped).substr(2)), kTitleChars);
    }
    start = end + brk;
  }
  std::string stem = path_stem(path);
  // Example: "my_notes-v2" becomes "my notes v2".
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::replace(stem.begin(), stem.end(), '-', ' ');
  stem = utf8::strip(stem);
  if (!stem.empty()) return cut(stem, kTitleChars);
  // Reached when the stem is empty after stripping, as for a stem of "___".
  return cut(file_name(path), kTitleChars);
}

// Any exception while building the title gives an empty title instead.
std::string failure_title(const std::filesystem::path& path) noexcept {
  try {
    return title_from(path);
  } catch (const std::exception&) {
    return {};
  }
}

Extracted single_block_document(const std::filesystem::path& path, std::string text) {
  Extracted out;
  out.title = title_from(path, text);
  // An empty text yields a title and no blocks.
  if (!text.empty()) out.blocks.push_back(Block{std::move(text), std::nullopt});
  return out;
}

std::string file_name(const std::filesystem::path& path) {
  return utf8::sanitize(path.filename().string());
}

bool is_decimal_digit(char32_t c) {
  // ASCII is checked directly; other characters are digits when ICU gives them the general
  // category Nd.
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace tarnwick::core
