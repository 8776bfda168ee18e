#include "core/readers/skip_reason.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarnwick::core {
namespace {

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
  const std::string ext = extension_of(path);
  if (error == "password protected") return "a password-protected PDF";
  if (starts_with(error, "no selectable text")) return "a scanned PDF without text";
  if (starts_with(error, "PdfError")) return "damaged PDF";
  if (starts_with(error, "BadZipFile") || starts_with(error, "MissingMember")) {
    if (ext == "DOCX" || ext == "PPTX" || ext == "EPUB") return "not a valid " + ext + " file";
    return "a damaged package file";
  }
  // Kinds whose words do not depend on the format.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kByKind = {{
      {"PermissionDenied", "no permission to read it"},
      {"FileNotFound", "the file went away while it was read"},
      {"TooLarge", "larger than the size limit"},
      {"CsvError", "a damaged table file"},
      {"MemoryError", "too large to read in memory"},
      {"ReadError", "the file could not be read"},
      {"OSError", "the file could not be read"},
      {"IsADirectory", "not a regular file"},
      {"NotARegularFile", "not a regular file"},
      {"InternalError", "the reader failed on it"},
  }};
  for (const auto& [kind, words] : kByKind) {
    if (starts_with(error, kind)) return std::string(words);
  }
  if (starts_with(error, "unsupported format")) return "a format that cannot be read";
  return "could not be read";
}

}  // namespace tarnwick::core
