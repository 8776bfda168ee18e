#pragma once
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

#include "core/types.h"

struct zip;

namespace tarnwick::core {

// The most uncompressed bytes read from one archive member (64 MiB). A
// member's declared size is never trusted: a few kilobytes of deflated data
// can claim, or hold, gigabytes.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = 64ull * 1024 * 1024;

// A ZIP archive open for reading. Not thread-safe; owns its file.
class ZipArchive {
 public:
  // Opens the archive at `path`. Throws Error: FileNotFound and the other
  // file kinds, or BadZipFile for a file that is not a readable archive.
  explicit ZipArchive(const std::filesystem::path& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Member names in archive order.
  const std::vector<std::string>& names() const { return names_; }

  // The bytes of the member with exactly this name, read in 64 KiB pieces up
  // to `cap` bytes. Throws MissingMember when there is none, MemberTooLarge
  // past the cap, BadZipFile when the member is damaged or encrypted.
  std::string read(std::string_view name, std::uint64_t cap = MAX_MEMBER_BYTES);

 private:
  ::zip* archive_ = nullptr;
  std::vector<std::string> names_;
};

// The text of an XML member: invalid UTF-8 becomes U+FFFD; for each break
// name in order, its end tags and then its empty-element tags (optionally with
// a namespace prefix, the name only beginning the tag) become line feeds; all
// other tags go; &amp; &lt; &gt; &quot; &apos; &#160; are resolved, in that
// order; the result is squashed.
std::string _xml_text(std::string xml, const std::vector<std::string_view>& break_tags);

// "word/document.xml" as one block; title from its text or the file name.
Extracted _read_docx(const std::filesystem::path& path);

// One block per slide with text, page = the slide's position in numeric
// order (slides without text are counted but give no block); title from the
// file name.
Extracted _read_pptx(const std::filesystem::path& path);

// One block per XHTML/HTML member with text, members in code-point order of
// their names; title from the first member that has one, else the file name.
Extracted _read_epub(const std::filesystem::path& path);

}  // namespace tarnwick::core
