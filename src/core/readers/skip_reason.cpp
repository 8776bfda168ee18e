/*
 * Turns a file's stored error text into a short reason a person can read. Fixed texts for an empty
 * error, a password-protected PDF, a PDF without selectable text and an unsupported format are
 * checked first. Any other error is mapped by the error kind its text begins with. For package
 * errors, the file's extension picks the format named.
 */
#include "core/readers/skip_reason.h"

#include <cctype>
#include <optional>

#include "core/base/error.h"

namespace tarnwick::core {
namespace {

// The upper-cased text after the last dot, or empty when there is no dot or it lies before the
// last '/': "a/b.docx" gives "DOCX", while "v1.2/notes" gives empty.
std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string skip_reason_words(std::string_view path, std::string_view error) {
  if (error.empty()) return "unreadable";
  if (error == "password protected") return "a password-protected PDF";
  // These are prefix checks, so any detail after these words still matches.
  if (starts_with(error, "no selectable text")) return "a scanned PDF without text";
  if (starts_with(error, "unsupported format")) return "a format that cannot be read";
  const std::optional<ErrorKind> kind = error_kind_beginning(error);
  if (!kind) return "could not be read";
  switch (*kind) {
    case ErrorKind::kPdfError:
      return "damaged PDF";
    case ErrorKind::kBadZipFile:
    // Only DOCX, PPTX and EPUB are named; because the extension is upper-cased, "b.Docx" matches
    // too.
    case ErrorKind::kMissingMember: {
      const std::string ext = extension_of(path);
      if (ext == "DOCX" || ext == "PPTX" || ext == "EPUB") return "not a valid " + ext + " file";
      return "a damaged package file";
    }
    case ErrorKind::kPermissionDenied:
      return "no permission to read it";
    case ErrorKind::kFileNotFound:
      return "the file went away while it was read";
    case ErrorKind::kTooLarge:
      return "larger than the size limit";
    case ErrorKind::kCsvError:
      return "a damaged table file";
    case ErrorKind::kMemoryError:
      return "too large to read in memory";
    case ErrorKind::kReadError:
    case ErrorKind::kOSError:
      return "the file could not be read";
    case ErrorKind::kIsADirectory:
    case ErrorKind::kNotARegularFile:
      return "not a regular file";
    case ErrorKind::kInternalError:
      return "the reader failed on it";
    default:
      return "could not be read";
  }
}

}  // namespace tarnwick::core
