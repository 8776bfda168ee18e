#pragma once
// Internal to the readers (core/readers): callers outside the folder use
// extract.h.
//
// The PDF reader: the PDF engine (pdf_engine.h) reads the pages,
// this turns them into a document. Thread-safe: each call works on its own
// document.

#include <filesystem>

#include "core/base/types.h"
#include "core/readers/pdf_engine.h"
#include "core/readers/pdf_errors.h"

namespace tarnwick::core {

// One block per page with text (page = its position from 1; pages without
// text are counted but give no block). With `recognition.enabled`, the pages
// without text are first read by text recognition (at most 200 per document,
// 30 seconds each). A document that the empty password does not unlock gives
// the error "password protected"; one without text on any page gives
// kNoSelectableText, or kNoRecognisedText when its pages were recognised, or
// kNoSelectableText followed by why recognition could not start. The title is
// the document information's Title, else the one made from the file name.
// Throws Error (PdfError, or the file kinds) when the file cannot be opened as
// a PDF, and Error("Cancelled") when `recognition.stop` stopped the
// recognition (kRecognitionStopped once `extract` describes it).
Extracted read_pdf(const std::filesystem::path& path, const PdfRecognition& recognition = {});

}  // namespace tarnwick::core
