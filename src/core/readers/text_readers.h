#pragma once
// Internal to the readers (core/readers): callers outside the folder use
// extract.h.
//
// The readers of text formats: plain text and code, CSV and TSV tables, HTML
// and RTF. Each reads at most `limit` bytes of the file, gives an Extracted
// and throws Error when the file cannot be read or parsed (extract turns that
// into the error text). Pure functions of the file; thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/types.h"
#include "core/readers/reader_support.h"

namespace tarnwick::core {

// The whole squashed text as one block (none when empty); title from a "# "
// heading in the first 12 lines, else from the file name.
Extracted read_plain(const std::filesystem::path& path, std::uint64_t limit);

// Every data row as "{header}: {value}" pairs joined by " · ", one row per
// line; exactly one block, without squashing. Tab-separated for ".tsv".
Extracted read_table(const std::filesystem::path& path, std::uint64_t limit);

// How many times the size of its decoded text a table's body may grow: every
// value carries its column's name, so a wide header over short rows would
// otherwise multiply the input a thousandfold.
inline constexpr std::uint64_t kTableGrowth = 8;
// A header cell longer than this many bytes names no real column: it is text
// that every row would repeat (a crafted file, or a paragraph pasted into the
// first line). Such a table's body is held to the size of its decoded text,
// so its header is indexed about once rather than once per row: a body of
// header words costs several times its size in the index.
inline constexpr std::size_t kLongHeaderCell = 1024;

// The table body made from already decoded text (what read_table gives as
// its one block). The body holds at most min(`limit`, kTableGrowth x the
// size of `raw`) bytes, or min(`limit`, the size of `raw`) when a header cell
// is longer than kLongHeaderCell: the rows that would pass that are left out
// whole, and the rows before them are kept. Throws
// Error(ErrorKind::kCsvError, ...) on a parse failure.
std::string table_body(std::string_view raw, char delimiter,
                       std::uint64_t limit = kDefaultMaxBytes);

// The text of an HTML page through the HtmlTextCollector collector; the title from
// its "title" element, else as for plain text.
Extracted read_html(const std::filesystem::path& path, std::uint64_t limit);

// The prose of an RTF file with control words and groups dropped.
Extracted read_rtf(const std::filesystem::path& path, std::uint64_t limit);

// The RTF steps applied to decoded text, before squashing.
std::string strip_rtf(std::string_view raw);

}  // namespace tarnwick::core
