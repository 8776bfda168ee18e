/*
 * Replaces whole-phrase mentions of the Mac with "this computer" except on macOS.
 */
#include "shell/platform_words.h"

#include <cctype>
#include <string_view>

namespace tarnwick::shell {

std::string platform_words(std::string text) {
#if defined(__APPLE__)
  return text;
#else
  for (const std::string_view mac : {"your Mac", "this Mac"}) {
    // The search resumes one past the match start, and "this computer" contains neither phrase, so
    // no replacement is matched again.
    for (std::size_t at = text.find(mac); at != std::string::npos; at = text.find(mac, at + 1)) {
      // Only the whole word: "your Macro" stays.
      const std::size_t end = at + mac.size();
      // Only the next character is checked, so a phrase followed by a letter or digit stays.
      if (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) continue;
      text.replace(at, mac.size(), "this computer");
    }
  }
  return text;
#endif
}

}  // namespace tarnwick::shell
