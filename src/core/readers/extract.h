#pragma once
// extract: turns one file into a title and a sequence of text blocks, choosing
// a reader by the file's extension. It never fails: a file that is unsupported,
// unreadable or damaged comes back with an error text and no blocks, so one
// corrupt file never stops a scan of thousands.
//
// This is the readers' public face: the extension rules (formats.h) and the
// PDF error texts callers tell apart (pdf_errors.h) come with it. The readers
// themselves and the routines they share are internal to this folder.
// Everything here is a pure function of its arguments and the file system,
// and safe to call from several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/base/types.h"
#include "core/readers/formats.h"
#include "core/readers/pdf_errors.h"

namespace tarnwick::core {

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

// The most uncompressed bytes that reading the packaged file at `path` (see
// is_packaged_ext) may take: the declared sizes of the members its reader
// reads, at most `max_bytes`. The readers refuse a member that holds more
// than it declares, so this is a bound, found from the archive's directory
// alone. 0 for a file of another format, and when the file cannot be opened
// as an archive or has too many members (its reading then fails before
// reading any member). Never throws.
std::uint64_t packaged_read_bound(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tarnwick::core
