#pragma once
// extract: turns one file into a title and a sequence of text blocks, choosing
// a reader by the file's extension. It never fails: a file that is unsupported,
// unreadable or damaged comes back with an error text and no blocks, so one
// corrupt file never stops a scan of thousands.
//
// This header also holds the routines every reader shares (`_read_text`,
// `_squash`, `_title_from`, the extension rules). The leading underscore marks
// them as the readers' own; they are declared here so the reader files and the
// tests can use them. Everything here is a pure function of its arguments and
// the file system, and safe to call from several threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/types.h"

namespace tarnwick::core {

// How many bytes of a file the plain, table, HTML and RTF readers look at
// unless the caller says otherwise (40 MiB).
inline constexpr std::uint64_t kDefaultMaxBytes = 41943040;

// The extension sets, lower-case with the leading full stop, each sorted.
inline constexpr std::array<std::string_view, 15> kPlainExts = {
    ".ini", ".json", ".log",  ".markdown", ".md",  ".mdown", ".org", ".rst",
    ".srt", ".text", ".toml", ".txt",      ".vtt", ".yaml",  ".yml"};
inline constexpr std::array<std::string_view, 8> kCodeExts = {".js", ".jsx", ".py", ".r",
                                                              ".sh", ".sql", ".ts", ".tsx"};
inline constexpr std::array<std::string_view, 2> kTableExts = {".csv", ".tsv"};
inline constexpr std::array<std::string_view, 3> kHtmlExts = {".htm", ".html", ".xhtml"};

// Every extension some reader takes (33), sorted.
inline constexpr std::array<std::string_view, 33> kSupportedExts = {
    ".csv", ".docx",     ".epub", ".htm",   ".html", ".ini",  ".js",   ".json", ".jsx",
    ".log", ".markdown", ".md",   ".mdown", ".org",  ".pdf",  ".pptx", ".py",   ".r",
    ".rst", ".rtf",      ".sh",   ".sql",   ".srt",  ".text", ".toml", ".ts",   ".tsv",
    ".tsx", ".txt",      ".vtt",  ".xhtml", ".yaml", ".yml"};

// Reads `path` with the reader its extension selects. `max_bytes` bounds how
// many bytes the plain, table, HTML and RTF readers look at, and how many
// uncompressed bytes the DOCX, PPTX and EPUB readers unpack (a file that
// unpacks to more fails as TooLarge); the PDF reader reads the whole file.
// Never throws: every failure becomes `error` ("{kind}: {message}", or
// "unsupported format ({ext})"), with the title made from the file name and
// no blocks.
Extracted extract(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultMaxBytes);

// What a scan asks of the readers beyond the byte limit.
struct ExtractOptions {
  std::uint64_t max_bytes = kDefaultMaxBytes;
  // Recognise the text of PDF pages that have none (the ocr_scanned_pdfs setting).
  bool recognise_scans = false;
  // Told before each page is recognised: its place among the pages to
  // recognise (from 1) and their number. Called on the reading thread.
  std::function<void(int current, int total)> on_recognising;
  // Asked during recognition; true stops it (the file then reads as cancelled).
  std::function<bool()> cancelled;
};

// `extract` with the options of a scan. Never throws.
Extracted extract(const std::filesystem::path& path, const ExtractOptions& options);

// True when the lower-cased extension of `path` is in kSupportedExts.
bool is_supported(const std::filesystem::path& path);

// True when `ext` (lower-case, with its full stop) is in kSupportedExts.
bool is_supported_ext(std::string_view ext);

// The lower-cased extension of the file name: its last full stop and what
// follows, unless that full stop is the name's first or last character.
// Absent when the name has no extension ("README", ".bashrc", "draft.").
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The file name without its extension (the whole name when it has none),
// as valid UTF-8.
std::string path_stem(const std::filesystem::path& path);

// ---- Shared by the readers ------------------------------------------------

// The first `limit` bytes of the file (all of it when shorter), decoded by
// `_decode_text`. Throws Error (FileNotFound, PermissionDenied, IsADirectory,
// NotARegularFile, ReadError) when the file cannot be read.
std::string _read_text(const std::filesystem::path& path, std::uint64_t limit);

// Decodes bytes with the first attempt that succeeds: strict UTF-8 (a leading
// byte-order mark stays as U+FEFF), strict UTF-16 (an even number of bytes, no
// unpaired surrogate; a byte-order mark chooses the byte order and is removed,
// little-endian without one), then Latin-1, which always succeeds.
std::string _decode_text(std::string bytes);

// CR LF and lone CR become LF; each run of spaces, tabs and U+00A0 becomes one
// space; each run of three or more LF becomes two; white space is stripped
// from both ends. Expects valid UTF-8.
std::string _squash(std::string_view text);

// The title of a document: the first of its first 12 lines that, stripped,
// begins with "# " gives the rest of that line (stripped, at most 200 code
// points); otherwise the file stem with "_" and "-" as spaces, stripped, or,
// when that is empty, the whole file name (each at most 200 code points).
std::string _title_from(const std::filesystem::path& path, std::string_view text = {});

// The first `max_chars` code points of `text`.
std::string _cut(std::string_view text, std::size_t max_chars);

// The file name of `path` as valid UTF-8.
std::string _file_name(const std::filesystem::path& path);

// An open, read-only descriptor of a regular file; closes itself.
class ReadOnlyFile {
 public:
  // Opens `path`. Throws Error: FileNotFound, PermissionDenied, IsADirectory,
  // NotARegularFile (a FIFO, socket or device is never read, so a scan cannot
  // block on one) or ReadError.
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who then closes it.
  int release();
  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to `limit` bytes from the current position (fewer at the end of
  // the file, or when the file shrank). Throws ReadError.
  std::string read_up_to(std::uint64_t limit);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Throws the Error that matches an errno value from a file operation.
[[noreturn]] void _throw_os_error(int err);

}  // namespace tarnwick::core
