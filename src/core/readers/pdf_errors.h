#pragma once
// The error texts of PDF documents that callers tell apart from other
// failures: the library offers to read skipped scans again, the window
// suggests the setting that reads them, and a cancelled recognition is not
// stored as a failure of the file.

#include <string_view>

namespace tarnwick::core {

// The reason a PDF without text on any page is skipped when its pages are not
// recognised; the library window suggests the setting that reads them.
inline constexpr std::string_view kNoSelectableText = "no selectable text (likely a scan)";
// The same when recognition read every such page and found no text either.
inline constexpr std::string_view kNoRecognisedText =
    "no selectable text, and text recognition found none (likely blank pages)";

// The error of a PDF whose recognition a cancel stopped, as `extract` gives it.
inline constexpr std::string_view kRecognitionStopped = "Cancelled: text recognition was stopped";

}  // namespace tarnwick::core
