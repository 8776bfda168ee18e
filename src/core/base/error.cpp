/*
 * Maps each ErrorKind to a fixed name through one table, with entries placed at the enumeration's
 * own values. A compile-time check keeps that order, so a name is found by index, while lookups by
 * name or by prefix scan the table. describe() joins a kind's name and the message, and
 * error_kind_beginning reads such a text back.
 */
#include "core/base/error.h"

#include <array>
#include <utility>

namespace tarnwick::core {
namespace {

// The one table of kind names, in the order of the enumeration.
constexpr std::array<std::pair<ErrorKind, std::string_view>, 21> kKindNames = {{
    {ErrorKind::kFileNotFound, "FileNotFound"},
    {ErrorKind::kPermissionDenied, "PermissionDenied"},
    {ErrorKind::kIsADirectory, "IsADirectory"},
    {ErrorKind::kNotARegularFile, "NotARegularFile"},
    {ErrorKind::kReadError, "ReadError"},
    {ErrorKind::kOSError, "OSError"},
    {ErrorKind::kTooLarge, "TooLarge"},
    {ErrorKind::kBadZipFile, "BadZipFile"},
    {ErrorKind::kMissingMember, "MissingMember"},
    {ErrorKind::kPdfError, "PdfError"},
    {ErrorKind::kCsvError, "CsvError"},
    {ErrorKind::kReaderUnavailable, "ReaderUnavailable"},
    {ErrorKind::kReaderProtocolError, "ReaderProtocolError"},
    {ErrorKind::kDatabaseError, "DatabaseError"},
    {ErrorKind::kBackendError, "BackendError"},
    {ErrorKind::kBadReply, "BadReply"},
    {ErrorKind::kCancelled, "Cancelled"},
    {ErrorKind::kValueError, "ValueError"},
    {ErrorKind::kTypeError, "TypeError"},
    {ErrorKind::kMemoryError, "MemoryError"},
    {ErrorKind::kInternalError, "InternalError"},
}};

// Passes only when entry i holds the enumerator whose value is i, for every entry of the table.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (static_cast<std::size_t>(kKindNames[i].first) != i) return false;
  }
  return true;
}
// Evaluated at compile time, so a table out of order stops the build instead of naming kinds
// wrongly.
static_assert(table_in_order(), "kKindNames follows the order of ErrorKind");

}  // namespace

// Indexes by the enumerator's value, so kind must be one of the listed enumerators: kReadError,
// value 4, gives "ReadError".
std::string_view error_kind_name(ErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].second;
}

// Exact, case-sensitive comparison: "filenotfound" or "FileNotFound " gives nothing.
std::optional<ErrorKind> error_kind_named(std::string_view name) {
  for (const auto& [kind, kind_name] : kKindNames) {
    if (kind_name == name) return kind;
  }
  return std::nullopt;
}

// The first table entry that prefixes text wins: "TooLarge: 3 GB" gives kTooLarge, while "Too" or
// an empty text gives nothing.
std::optional<ErrorKind> error_kind_beginning(std::string_view text) {
  for (const auto& [kind, kind_name] : kKindNames) {
    if (text.starts_with(kind_name)) return kind;
  }
  return std::nullopt;
}

// For kCancelled and the message "stopped" this gives "Cancelled: stopped".
std::string Error::describe() const {
  std::string text(error_kind_name(kind_));
  text += ": ";
  text += what();
  return text;
}

}  // namespace tarnwick::core
