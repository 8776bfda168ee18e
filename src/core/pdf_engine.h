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
};

using PdfReadFunction = void (*)(const char* path, PdfPages* out) noexcept;

}  // namespace tarnwick::core

// Defined by the PDF engine: in the program itself when it is linked in, else in
// the module `tarnwick-pdf.so` in the program's run-time folder
// (core/runtime_files.h).
extern "C" void twkd_read_pdf_pages(const char* path, tarnwick::core::PdfPages* out) noexcept;
