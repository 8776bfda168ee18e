#pragma once
// Internal to the readers (core/readers): the routines every reader shares,
// reading a file's text with a limit, decoding, squashing white space, titles,
// cutting, file names, the read-only file and the mapping of the system's file
// errors. Callers outside the folder use extract.h instead.
//
// Everything here is a pure function of its arguments and the file system,
// and safe to call from several threads at once; a ReadOnlyFile belongs to one
// thread at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/types.h"
#include "core/readers/formats.h"

namespace tarnwick::core {

// The most code points of a document's title.
inline constexpr std::size_t kTitleChars = 200;

// The first `limit` bytes of the file (all of it when shorter), decoded by
// `decode_text`. Throws Error (FileNotFound, PermissionDenied, IsADirectory,
// NotARegularFile, ReadError) when the file cannot be read.
std::string read_text(const std::filesystem::path& path, std::uint64_t limit);

// Decodes bytes with the first attempt that succeeds: strict UTF-8 (a leading
// byte-order mark stays as U+FEFF), strict UTF-16 (an even number of bytes, no
// unpaired surrogate; a byte-order mark chooses the byte order and is removed,
// little-endian without one), then Latin-1, which always succeeds.
std::string decode_text(std::string bytes);

// CR LF and lone CR become LF; each run of spaces, tabs and U+00A0 becomes one
// space; each run of three or more LF becomes two; white space is stripped
// from both ends. Expects valid UTF-8.
std::string squash(std::string_view text);
// The same, squashing `text` in place, so a large text is not held twice.
std::string squash(std::string&& text);

// The title of a document: the first of its first 12 lines that, stripped,
// begins with "# " gives the rest of that line (stripped, at most kTitleChars
// code points); otherwise the file stem with "_" and "-" as spaces, stripped,
// or, when that is empty, the whole file name (each at most kTitleChars code
// points).
std::string title_from(const std::filesystem::path& path, std::string_view text = {});

// The title `title_from(path)` makes from the file name alone, or an empty
// one when even that fails (only running out of memory can make it fail): for
// a document that records a failure already, which is what matters then.
std::string failure_title(const std::filesystem::path& path) noexcept;

// A document whose whole text is one block (no block when the text is empty),
// titled by `title_from(path, text)`.
Extracted single_block_document(const std::filesystem::path& path, std::string text);

// The first `max_chars` code points of `text`.
std::string cut(std::string_view text, std::size_t max_chars);

// The file name of `path` as valid UTF-8.
std::string file_name(const std::filesystem::path& path);

// True for a decimal digit of any script (Unicode's Nd category).
bool is_decimal_digit(char32_t c);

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
[[noreturn]] void throw_os_error(int err);

}  // namespace tarnwick::core
