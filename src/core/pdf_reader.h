#pragma once
// The PDF reader, on poppler-cpp. Thread-safe: each call works on its own
// document (poppler's global state is set up once).

#include <filesystem>

#include "core/types.h"

namespace tarnwick::core {

// One block per page with text (page = its position from 1; pages without
// text are counted but give no block). A document that the empty password does
// not unlock gives the error "password protected"; one without text on any
// page gives "no selectable text (likely a scan)". The title is the document
// information's Title, else the one made from the file name. Throws Error
// (PdfError, or the file kinds) when the file cannot be opened as a PDF.
Extracted _read_pdf(const std::filesystem::path& path);

}  // namespace tarnwick::core
