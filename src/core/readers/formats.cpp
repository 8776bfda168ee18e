/*
 * Splits a path's file name at its extension's full stop and tests that extension against the
 * readers' sorted sets. path_extension and path_stem share the one splitting rule in
 * extension_dot, so a name's stem ends just where its extension begins. The extension is
 * lower-cased so that is_supported can find it by binary search in kSupportedExts.
 */
#include "core/readers/formats.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/base/utf8.h"

namespace tarnwick::core {

namespace {

// Lower case by the root locale's rules; ASCII-only text, the usual case,
// without a round trip through ICU.
std::string lower(std::string_view s) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Position of the extension's full stop in `name`, or npos.
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string_view::npos;
  }
  return dot;
}

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = extension_dot(name);
  if (dot == std::string::npos) return std::nullopt;
  // Sanitizing first hands lower valid UTF-8; "Report.PDF" splits at 6 and gives ".pdf".
  return lower(utf8::sanitize(std::string_view(name).substr(dot)));
}

std::string path_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = extension_dot(name);
  return utf8::sanitize(dot == std::string::npos ? name : name.substr(0, dot));
}

bool is_supported_ext(std::string_view ext) {
  // Relies on kSupportedExts staying sorted in byte order; an extension not lower-cased, such as
  // ".PDF", is never found.
  return std::binary_search(kSupportedExts.begin(), kSupportedExts.end(), ext);
}

bool is_supported(const std::filesystem::path& path) {
  const auto ext = path_extension(path);
  return ext && is_supported_ext(*ext);
}

bool is_packaged_ext(std::string_view ext) {
  return ext == ".docx" || ext == ".pptx" || ext == ".epub";
}

}  // namespace tarnwick::core
