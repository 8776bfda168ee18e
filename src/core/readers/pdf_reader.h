#pragma once
// The PDF reader, on poppler-cpp. Thread-safe: each call works on its own
// document (poppler's global state is set up once).

#include <filesystem>
#include <string_view>

#include "core/readers/extract.h"
#include "core/base/types.h"

namespace tarnwick::core {

// The reason a PDF without text on any page is skipped when its pages are not
// recognised; the library window suggests the setting that reads them.
inline constexpr std::string_view kNoSelectableText = "no selectable text (likely a scan)";
// The same when recognition read every such page and found no text either.
inline constexpr std::string_view kNoRecognisedText =
    "no selectable text, and text recognition found none (likely blank pages)";

// The error of a PDF whose recognition a cancel stopped, as `extract` gives it.
inline constexpr std::string_view kRecognitionStopped = "Cancelled: text recognition was stopped";

// One block per page with text (page = its position from 1; pages without
// text are counted but give no block). With `options.recognise_scans`, the
// pages without text are first read by text recognition (at most 200 per
// document, 30 seconds each). A document that the empty password does not
// unlock gives the error "password protected"; one without text on any page
// gives kNoSelectableText, or kNoRecognisedText when its pages were
// recognised, or kNoSelectableText followed by why recognition could not
// start. The title is the document information's Title, else the one made from
// the file name. Throws Error (PdfError, or the file kinds) when the file
// cannot be opened as a PDF, and Error("Cancelled") when `options.cancelled`
// stopped the recognition (kRecognitionStopped once `extract` describes it).
Extracted _read_pdf(const std::filesystem::path& path, const ExtractOptions& options = {});

}  // namespace tarnwick::core
