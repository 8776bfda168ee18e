#pragma once
// Internal to the readers (core/readers): callers outside the folder use
// extract.h.
//
// The readers of text formats: plain text and code, CSV and TSV tables, HTML
// and RTF. Each reads at most `limit` bytes of the file, gives an Extracted
// and throws Error when the file cannot be read or parsed (extract turns that
// into the error text). Pure functions of the file; thread-safe.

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

// The table body made from already decoded text (what read_table gives as
// its one block). The body holds at most min(`limit`, kTableGrowth x the
// size of `raw`) bytes: the rows that would pass that are left out whole, and
// the rows before them are kept. Throws Error(ErrorKind::kCsvError, ...) on a parse
// failure.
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
