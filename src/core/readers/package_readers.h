#pragma once
// Internal to the readers (core/readers): callers outside the folder use
// extract.h.
//
// The readers of packaged formats that are ZIP archives of XML or XHTML
// members: DOCX, PPTX and EPUB, and the routines they share. Each gives an
// Extracted and throws Error when the archive cannot be read (extract turns
// that into the error text). Pure functions of the file; thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/types.h"
#include "core/readers/reader_support.h"

struct zip;

namespace tarnwick::core {

// The most uncompressed bytes read from one archive member (64 MiB) unless
// the caller gives its own cap. A member's declared size is never trusted: a
// few kilobytes of deflated data can claim, or hold, gigabytes.
inline constexpr std::uint64_t kMaxMemberBytes = 64ull * 1024 * 1024;

// The most members an archive may have (the classic ZIP format's own limit).
// Listing every member takes memory and time, so a file with more is refused
// before anything of it is read.
inline constexpr std::uint64_t kMaxZipMembers = 65535;

// A ZIP archive open for reading, with a budget of uncompressed bytes that
// all its reads together may not pass. Not thread-safe; owns its file.
class ZipArchive {
 public:
  // Opens the archive at `path`; `max_total_bytes` bounds the uncompressed
  // bytes all reads together give. Throws Error: FileNotFound and the other
  // file kinds, BadZipFile for a file that is not a readable archive, or
  // TooLarge for one with more than kMaxZipMembers members.
  explicit ZipArchive(const std::filesystem::path& path,
                      std::uint64_t max_total_bytes = kDefaultMaxBytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Member names in archive order; a member's index is its position here.
  const std::vector<std::string>& names() const { return names_; }

  // The index of the last member with exactly this name (as when a name is
  // written twice), searching every name: for a single member, not for each
  // member of a list. Throws MissingMember when there is none.
  std::size_t find(std::string_view name) const;

  // The uncompressed size the archive declares for member `index`.
  std::uint64_t declared_size(std::size_t index) const;

  // The bytes of member `index`, read in 64 KiB pieces up to `cap` bytes and
  // counted against the archive's budget. Throws TooLarge past the cap or
  // the budget, BadZipFile when the member is damaged or encrypted or holds
  // more than its declared size.
  std::string read(std::size_t index, std::uint64_t cap = kMaxMemberBytes);
  // The same for the member `find` gives.
  std::string read(std::string_view name, std::uint64_t cap = kMaxMemberBytes) {
    return read(find(name), cap);
  }

 private:
  std::string read_piecewise(std::size_t index, std::uint64_t cap);

  ::zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::uint64_t budget_;  // uncompressed bytes still allowed
  std::uint64_t max_total_bytes_;
};

// The text of an XML member: invalid UTF-8 becomes U+FFFD; for each break
// name in order, its end tags and then its empty-element tags (optionally with
// a namespace prefix, the name only beginning the tag) become line feeds; all
// other tags go; &amp; &lt; &gt; &quot; &apos; &#160; are resolved, in that
// order; the result is squashed.
std::string xml_text(std::string xml, const std::vector<std::string_view>& break_tags);

// Every reader below reads at most `max_bytes` uncompressed bytes of its
// archive, all members together (the scan passes its file size limit), and
// fails with TooLarge past that, as it does for an archive with more than
// kMaxZipMembers members.

// "word/document.xml" as one block; title from its text or the file name.
Extracted read_docx(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultMaxBytes);

// One block per slide with text, page = the slide's position in numeric
// order (slides without text are counted but give no block); title from the
// file name.
Extracted read_pptx(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultMaxBytes);

// One block per XHTML/HTML member with text, members in code-point order of
// their names; title from the first member that has one, else the file name.
Extracted read_epub(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultMaxBytes);

// The most uncompressed bytes that reading the packaged file at `path` with
// the reader for `ext` (".docx", ".pptx" or ".epub") may take: the declared
// sizes of the members that reader reads, at most `max_bytes` (see
// packaged_read_bound in extract.h). 0 when the file cannot be opened as an
// archive or has too many members. Never throws Error.
std::uint64_t package_read_bound(const std::filesystem::path& path, std::string_view ext,
                                 std::uint64_t max_bytes);

}  // namespace tarnwick::core
