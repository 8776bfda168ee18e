#pragma once
// The boundary between the PDF reader and the PDF library. The library and the
// few lines that drive it live in a separate object: programs that read PDFs
// all the time link it in, while the command-line tool loads it as a module
// the first time it meets a PDF, so that a one-shot query does not pay for
// loading the PDF library and its dozens of dependencies at start-up.

#include <string>
#include <vector>

namespace tarnwick::core {

// What the PDF library read from one file, before any cleaning.
struct PdfPages {
  enum class Outcome { kRead, kDamaged, kLocked };
  Outcome outcome = Outcome::kDamaged;
  std::string title;               // the Title entry as UTF-8 bytes (maybe invalid)
  std::vector<std::string> pages;  // each page's text as UTF-8 bytes; empty when unreadable
  int recognised = 0;              // pages whose text came from text recognition
  std::string recognition_failure;  // why text recognition could not start, if it could not
};

// Text recognition of the pages that carry no text (scans): each such page is
// rendered and read by Tesseract, its text taking the page's place in `pages`.
// Plain values and C function pointers, so that the request can cross into a
// module built against another C++ library, or be rebuilt in a helper process.
struct PdfRecognition {
  bool enabled = false;
  int max_pages = 200;         // pages recognised per document at most, in page order
  double page_seconds = 30.0;  // time allowed to render and read one page; then it stays empty
  // Told before each page is read: its place among the pages to read (from 1)
  // and their number. Called on the reading thread; must return quickly.
  void (*on_page)(void* context, int current, int total) = nullptr;
  // Asked while rendering and reading; true stops the recognition of the rest.
  bool (*stop)(void* context) = nullptr;
  void* context = nullptr;
};

// `recognition` may be null (no recognition).
using PdfReadFunction = void (*)(const char* path, const PdfRecognition* recognition,
                                 PdfPages* out) noexcept;

}  // namespace tarnwick::core

// Defined by the PDF engine: in the program itself when it is linked in, else in
// the module `tarnwick-pdf.so` in the program's run-time folder
// (core/base/runtime_files.h). Tesseract is linked only into the engine.
extern "C" void twkd_read_pdf_pages(const char* path,
                                    const tarnwick::core::PdfRecognition* recognition,
                                    tarnwick::core::PdfPages* out) noexcept;
