#include "core/readers/package_readers.h"

#include <errno.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <optional>

#include "core/base/error.h"
#include "core/base/lazy_library.h"
#include "core/base/utf8.h"
#include "core/readers/html_text.h"
#include "core/readers/reader_support.h"

namespace tarnwick::core {

namespace {

namespace libzip {

// Only DOCX, PPTX and EPUB files need the ZIP library, and it brings OpenSSL's
// large library with it, whose loading cost every one-shot command about 2 ms.
LazyLibrary& library() {
  static LazyLibrary zip("libzip.so.4");
  return zip;
}
[[noreturn]] void unavailable(const std::string& why) {
  fail(ErrorKind::kBadZipFile, "ZIP support could not be loaded: " + why);
}
TWKD_LAZY_FUNCTION(library(), unavailable, zip_discard)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_error_fini)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_error_init_with_code)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_error_strerror)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_fclose)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_fdopen)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_file_get_error)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_fopen_index)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_fread)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_get_error)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_get_name)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_get_num_entries)
TWKD_LAZY_FUNCTION(library(), unavailable, zip_stat_index)

}  // namespace libzip

// Members are read in pieces of this size, never all at once by their
// declared size.
constexpr std::size_t kPiece = 64 * 1024;

constexpr std::uint64_t kMiB = 1024 * 1024;

// "40 MiB", or a count of bytes when the size is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string zip_message(int code) {
  zip_error_t e;
  libzip::zip_error_init_with_code(&e, code);
  std::string message = libzip::zip_error_strerror(&e);
  libzip::zip_error_fini(&e);
  return message;
}

std::string quoted(std::string_view name) { return "'" + utf8::sanitize(name) + "'"; }

bool is_alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Finds the first ">" at or after `from`, remembering the last answer so a
// text full of "<" and without ">" is still scanned in linear time.
class NextGt {
 public:
  explicit NextGt(std::string_view s) : s_(s) {}
  std::size_t at_or_after(std::size_t from) {
    // No ">" lies in [known_from_, cached_), so the answer holds for any
    // `from` inside that range.
    if (known_ && from >= known_from_ && (cached_ == std::string_view::npos || cached_ >= from)) {
      return cached_;
    }
    cached_ = s_.find('>', from);
    known_from_ = from;
    known_ = true;
    return cached_;
  }

 private:
  std::string_view s_;
  std::size_t cached_ = std::string_view::npos;
  std::size_t known_from_ = 0;
  bool known_ = false;
};

// Where the break name ends when the tag text starting at `r` is the name,
// or a namespace prefix (ASCII letters and digits, then ":") and the name;
// npos otherwise. The plain form is tried first, as it ends earlier.
std::size_t name_end(std::string_view s, std::size_t r, std::string_view name, bool prefixed) {
  if (!prefixed) {
    return s.substr(r, name.size()) == name ? r + name.size() : std::string_view::npos;
  }
  std::size_t k = r;
  while (k < s.size() && is_alnum_ascii(s[k])) ++k;
  if (k == r || k >= s.size() || s[k] != ':') return std::string_view::npos;
  return s.substr(k + 1, name.size()) == name ? k + 1 + name.size() : std::string_view::npos;
}

// Replaces by `replacement` each tag whose end `tag_end` finds. `tag_end` is
// given the position of a "<" and the finder of ">", and gives the position of
// that tag's closing ">", or npos to keep the "<" as it is. The search goes on
// after the ">" of each tag replaced.
template <typename TagEnd>
std::string replace_tags(std::string_view s, std::string_view replacement, TagEnd tag_end) {
  std::string out;
  out.reserve(s.size());
  NextGt next_gt(s);
  std::size_t copied = 0;
  std::size_t i = s.find('<');
  while (i != std::string_view::npos) {
    const std::size_t gt = tag_end(i, next_gt);
    if (gt == std::string_view::npos) {
      i = s.find('<', i + 1);
      continue;
    }
    out.append(s.substr(copied, i - copied)).append(replacement);
    copied = gt + 1;
    i = s.find('<', copied);
  }
  out.append(s.substr(copied));
  return out;
}

// Replaces each end tag (`end_tags`) or each empty-element tag of the break
// name by a line feed.
std::string replace_break(std::string_view s, std::string_view name, bool end_tags) {
  return replace_tags(s, "\n", [&](std::size_t i, NextGt& next_gt) {
    if (end_tags && !(i + 1 < s.size() && s[i + 1] == '/')) return std::string_view::npos;
    const std::size_t r = i + (end_tags ? 2 : 1);
    for (bool prefixed : {false, true}) {
      const std::size_t e = name_end(s, r, name, prefixed);
      if (e == std::string_view::npos) continue;
      const std::size_t gt = next_gt.at_or_after(e);
      if (gt == std::string_view::npos) break;
      // An empty-element tag needs its "/" right before the ">", after the name.
      if (end_tags || (gt >= e + 1 && s[gt - 1] == '/')) return gt;
    }
    return std::string_view::npos;
  });
}

// Removes every "<", one or more characters other than ">", and ">".
std::string remove_tags(std::string_view s) {
  return replace_tags(s, "", [](std::size_t i, NextGt& next_gt) {
    const std::size_t gt = next_gt.at_or_after(i + 1);
    return gt == i + 1 ? std::string_view::npos : gt;  // "<>" is not a tag
  });
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t k = s.find(from); k != std::string_view::npos; k = s.find(from, copied)) {
    out.append(s.substr(copied, k - copied)).append(to);
    copied = k + from.size();
  }
  out.append(s.substr(copied));
  return out;
}

// The decimal digits of the first run of digits in `text` (any script's
// decimal digits, as ASCII, leading zeros dropped); empty when there is none.
std::string first_number(std::string_view text) {
  std::string digits;
  std::size_t i = 0;
  bool in_run = false;
  while (i < text.size()) {
    const char32_t c = utf8::next(text, i);
    if (is_decimal_digit(c)) {
      in_run = true;
      const int v =
          c < 0x80 ? static_cast<int>(c - '0') : u_charDigitValue(static_cast<UChar32>(c));
      if (!(digits.empty() && v == 0)) digits.push_back(static_cast<char>('0' + v));
    } else if (in_run) {
      break;
    }
  }
  return digits;
}

// "ppt/slides/slide{digits}.xml" exactly.
bool is_slide_name(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::size_t i = 0;
  while (i < middle.size()) {
    if (!is_decimal_digit(utf8::next(middle, i))) return false;
  }
  return true;
}

bool less_number(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- ZipArchive ------------------------------------------------------------

namespace {

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The member count the archive's end record states, read before libzip lists
// every member (which takes about half a kilobyte each); absent when there is
// no end record to read, which libzip then reports.
std::optional<std::uint64_t> stated_member_count(int fd, std::uint64_t size) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kMaxComment = 65535;
  if (size < kEndRecord) return std::nullopt;
  const std::uint64_t from = size - std::min<std::uint64_t>(size, kEndRecord + kMaxComment);
  const std::string tail = read_at(fd, from, static_cast<std::size_t>(size - from));
  const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + kEndRecord > tail.size()) return std::nullopt;
  const std::uint64_t count = little_endian(tail, end + 10, 2);
  if (count != 0xFFFF) return count;
  // A ZIP64 archive: its locator, right before the end record, points to the
  // ZIP64 end record, which holds the count in eight bytes.
  constexpr std::size_t kLocator = 20;
  if (end < kLocator || tail.compare(end - kLocator, 4, "PK\x06\x07", 4) != 0) return count;
  const std::string record = read_at(fd, little_endian(tail, end - kLocator + 8, 8), 40);
  if (record.size() < 40 || record.compare(0, 4, "PK\x06\x06", 4) != 0) return count;
  return little_endian(record, 32, 8);
}

[[noreturn]] void too_many_members(std::uint64_t count) {
  fail(ErrorKind::kTooLarge, "the archive holds " + std::to_string(count) + " members, more than the " +
                       std::to_string(kMaxZipMembers) + " that are read");
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path, std::uint64_t max_total_bytes)
    : budget_(max_total_bytes), max_total_bytes_(max_total_bytes) {
  ReadOnlyFile file(path);
  // An empty file would open as an empty archive; it is not one.
  if (file.size() == 0) fail(ErrorKind::kBadZipFile, zip_message(ZIP_ER_NOZIP));
  const auto stated = stated_member_count(file.fd(), file.size());
  if (stated && *stated > kMaxZipMembers) too_many_members(*stated);
  int code = 0;
  archive_ = libzip::zip_fdopen(file.fd(), ZIP_RDONLY, &code);
  if (archive_ == nullptr) fail(ErrorKind::kBadZipFile, zip_message(code));
  file.release();  // zip_fdopen closed it after taking a copy
  const zip_int64_t n = libzip::zip_get_num_entries(archive_, 0);
  if (n > static_cast<zip_int64_t>(kMaxZipMembers)) {
    libzip::zip_discard(archive_);
    archive_ = nullptr;
    too_many_members(static_cast<std::uint64_t>(n));
  }
  names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name =
        libzip::zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    names_.push_back(name != nullptr ? utf8::sanitize(name) : std::string());
  }
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) libzip::zip_discard(archive_);
}

std::size_t ZipArchive::find(std::string_view name) const {
  const auto it = std::find(names_.rbegin(), names_.rend(), name);
  if (it == names_.rend()) {
    fail(ErrorKind::kMissingMember, "there is no member named " + quoted(name) + " in the archive");
  }
  return static_cast<std::size_t>(names_.rend() - it - 1);
}

std::uint64_t ZipArchive::declared_size(std::size_t index) const {
  zip_stat_t st;
  if (index >= names_.size() ||
      libzip::zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0) {
    return UINT64_MAX;  // unknown: only the caps bound it
  }
  return st.size;
}

std::string ZipArchive::read(std::size_t index, std::uint64_t cap) {
  if (index >= names_.size()) {
    fail(ErrorKind::kMissingMember, "there is no member number " + std::to_string(index) + " in the archive");
  }
  const std::uint64_t allowed = std::min(cap, budget_);
  const std::uint64_t declared = declared_size(index);
  std::string data = read_piecewise(index, std::min(allowed, declared));
  const std::string_view name = names_[index];
  // A member that inflates past its declared size is damaged or crafted; its
  // declared size is what the scan planned its memory by.
  if (data.size() > declared) {
    fail(ErrorKind::kBadZipFile, quoted(name) + ": holds more data than the archive declares");
  }
  if (data.size() > allowed) {
    if (budget_ <= cap) {
      fail(ErrorKind::kTooLarge, "the archive unpacks to more than " + size_text(max_total_bytes_) +
                           ", the file size limit");
    }
    fail(ErrorKind::kTooLarge,
         "member " + quoted(name) + " holds more than " + size_text(cap) + " of uncompressed data");
  }
  budget_ -= data.size();
  return data;
}

// Up to `limit` + 1 bytes of the member: one byte past the limit tells a
// member that is too large without reading the rest of it.
std::string ZipArchive::read_piecewise(std::size_t index, std::uint64_t limit) {
  const std::string_view name = names_[index];
  zip_file_t* file = libzip::zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    fail(ErrorKind::kBadZipFile,
         quoted(name) + ": " + libzip::zip_error_strerror(libzip::zip_get_error(archive_)));
  }
  std::string data;
  std::string error;
  while (true) {
    const std::size_t before = data.size();
    const std::uint64_t room = limit + 1 - before;
    data.resize(before + static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room)));
    const zip_int64_t got = libzip::zip_fread(file, data.data() + before, data.size() - before);
    if (got < 0) {
      error = libzip::zip_error_strerror(libzip::zip_file_get_error(file));
      data.resize(before);
      break;
    }
    data.resize(before + static_cast<std::size_t>(got));
    if (got == 0 || data.size() > limit) break;
  }
  const int closed = libzip::zip_fclose(file);
  if (!error.empty()) fail(ErrorKind::kBadZipFile, quoted(name) + ": " + error);
  // A member cut short by the limit was not read to its end, so its check
  // sum is still open; only a member read whole can fail it.
  if (closed != 0 && data.size() <= limit) {
    fail(ErrorKind::kBadZipFile, quoted(name) + ": " + zip_message(closed));
  }
  return data;
}

// ---- Readers ------------------------------------------------------------------

std::string xml_text(std::string xml, const std::vector<std::string_view>& break_tags) {
  std::string s = utf8::valid(xml) ? std::move(xml) : utf8::sanitize(xml);
  for (std::string_view name : break_tags) {
    if (name.empty()) continue;
    s = replace_break(s, name, true);
    s = replace_break(s, name, false);
  }
  s = remove_tags(s);
  if (s.find('&') != std::string::npos) {
    s = replace_all(s, "&amp;", "&");
    s = replace_all(s, "&lt;", "<");
    s = replace_all(s, "&gt;", ">");
    s = replace_all(s, "&quot;", "\"");
    s = replace_all(s, "&apos;", "'");
    s = replace_all(s, "&#160;", " ");
  }
  return squash(s);
}

namespace {

// The members each reader reads, by index, in reading order.

std::vector<std::size_t> docx_members(const ZipArchive& zip) {
  return {zip.find("word/document.xml")};
}

std::vector<std::size_t> pptx_members(const ZipArchive& zip) {
  struct Slide {
    std::string number;
    std::size_t index;
  };
  std::vector<Slide> slides;
  const std::vector<std::string>& names = zip.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_slide_name(names[i])) continue;
    const std::string_view last = std::string_view(names[i]).substr(names[i].rfind('/') + 1);
    slides.push_back(Slide{first_number(last), i});
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [](const Slide& a, const Slide& b) { return less_number(a.number, b.number); });
  std::vector<std::size_t> out;
  out.reserve(slides.size());
  for (const Slide& slide : slides) out.push_back(slide.index);
  return out;
}

std::vector<std::size_t> epub_members(const ZipArchive& zip) {
  const std::vector<std::string>& names = zip.names();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string lower = ascii_lower(names[i]);
    if (lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm")) {
      out.push_back(i);
    }
  }
  // Byte order of UTF-8 is code-point order; equal names keep archive order.
  std::stable_sort(out.begin(), out.end(),
                   [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return out;
}

}  // namespace

Extracted read_docx(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ZipArchive zip(path, max_bytes);
  return single_block_document(
      path, xml_text(zip.read(docx_members(zip).front(), max_bytes), {"p", "br", "tr"}));
}

Extracted read_pptx(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ZipArchive zip(path, max_bytes);
  const std::vector<std::size_t> slides = pptx_members(zip);
  Extracted out;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    std::string text = xml_text(zip.read(slides[i], max_bytes), {"p", "br"});
    if (!text.empty()) out.blocks.push_back(Block{std::move(text), static_cast<int>(i + 1)});
  }
  out.title = title_from(path);
  return out;
}

Extracted read_epub(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ZipArchive zip(path, max_bytes);
  Extracted out;
  std::string title;
  for (const std::size_t index : epub_members(zip)) {
    const std::string bytes = zip.read(index, max_bytes);
    HtmlTextCollector collector;
    if (utf8::valid(bytes)) {
      collector.feed(bytes);
    } else {
      collector.feed(utf8::sanitize(bytes));
    }
    if (title.empty()) title = collector.title();
    std::string text = collector.text();
    if (!text.empty()) out.blocks.push_back(Block{std::move(text), std::nullopt});
  }
  out.title = cut(title.empty() ? title_from(path) : title, kTitleChars);
  return out;
}

std::uint64_t package_read_bound(const std::filesystem::path& path, std::string_view ext,
                                 std::uint64_t max_bytes) {
  try {
    ZipArchive zip(path, max_bytes);
    const std::vector<std::size_t> members = ext == ".docx"   ? docx_members(zip)
                                             : ext == ".pptx" ? pptx_members(zip)
                                                              : epub_members(zip);
    std::uint64_t total = 0;
    for (const std::size_t index : members) {
      total += std::min(zip.declared_size(index), max_bytes);
      if (total >= max_bytes) return max_bytes;
    }
    return total;
  } catch (const Error&) {
    // Not an archive, too many members, no main document: its reader fails
    // as soon as it opens it, holding nothing.
    return 0;
  }
}

}  // namespace tarnwick::core
