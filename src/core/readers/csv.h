#pragma once
// A lenient CSV parser for the table reader. Fields are separated by the
// chosen delimiter and may be enclosed in double quotation marks, inside which
// delimiters and line breaks are ordinary characters and "" stands for ".
// Outside quotation marks a record ends at a line feed (which carriage returns
// may precede) or at the end of the input; an empty line is an empty record.
// Lenient about quotation marks: one inside an unquoted field is an ordinary
// character, text after a closing quotation mark joins the field, and a quoted
// field that is never closed runs to the end of the input. Nothing is trimmed.
// Pure function; thread-safe.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

// The longest field accepted, in code points; a longer one fails the parse.
inline constexpr std::size_t kCsvFieldLimit = 131072;
// The most fields kept of one record (a spreadsheet's column limit); the
// fields after them are parsed but dropped, so a line of a million delimiters
// never becomes a million strings.
inline constexpr std::size_t kCsvMaxFields = 16384;

using CsvRecord = std::vector<std::string>;

// Parses UTF-8 text into records of at most kCsvMaxFields fields. Throws
// Error(ErrorKind::kCsvError, ...) when a carriage return outside quotation marks is
// followed by anything but further carriage returns, a line feed or the end
// of the input, and when a field is longer than kCsvFieldLimit.
std::vector<CsvRecord> parse_csv(std::string_view text, char delimiter);

// The same parse, handing each record to `sink` as soon as it is complete
// (the record may be moved from), so only one record is held at a time. The
// parse stops early, without failing, when `sink` returns false.
void for_each_csv_record(std::string_view text, char delimiter,
                         const std::function<bool(CsvRecord&)>& sink);

}  // namespace tarnwick::core
