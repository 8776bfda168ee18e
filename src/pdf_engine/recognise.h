#pragma once
// Text recognition for the PDF engine: the pages of a document that carry no
// text are rendered by poppler and read by Tesseract. Internal to the engine;
// the reader asks for it through `PdfRecognition` (core/readers/pdf_engine.h).
//
// Each thread keeps its own Tesseract instance (made on its first page, with
// English and up to three other installed languages), so several threads may
// recognise pages of different documents at once.

#include "core/readers/pdf_engine.h"

class PDFDoc;

namespace tarnwick::pdf_engine {

// Replaces the text of every page of `out` whose text is blank, in page order
// and at most `request.max_pages` of them, by what recognition reads on it.
// Adds the pages read to `out.recognised`. A page that takes longer than
// `request.page_seconds`, or fails to render, stays blank; once `request.stop`
// says so, no further page is read. When Tesseract or its English language
// data cannot be loaded, sets `out.recognition_failure` and changes no page.
// Never throws.
void recognise_blank_pages(PDFDoc& doc, const core::PdfRecognition& request, core::PdfPages& out);

}  // namespace tarnwick::pdf_engine
