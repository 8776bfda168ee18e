#include "core/readers/pdf_reader.h"

#include <string>

#include "core/base/error.h"
#include "core/base/lazy_library.h"
#include "core/base/runtime_files.h"
#include "core/base/utf8.h"
#include "core/readers/reader_support.h"

// Resolves to the engine when the program links it, and to null otherwise.
extern "C" void twkd_read_pdf_pages(const char* path,
                                    const tarnwick::core::PdfRecognition* recognition,
                                    tarnwick::core::PdfPages* out) noexcept __attribute__((weak));

namespace tarnwick::core {

namespace {

constexpr const char* kModule = "tarnwick-pdf.so";

// The engine: linked in, or the module in the program's run-time folder (loaded
// once and kept for the life of the process). Throws PdfError when neither is
// there.
PdfReadFunction pdf_engine() {
  if (twkd_read_pdf_pages != nullptr) return twkd_read_pdf_pages;
  static const std::optional<std::filesystem::path> path = runtime_file(kModule);
  if (!path) fail(ErrorKind::kPdfError, "PDF support could not be loaded: the program's folder is unknown");
  static LazyLibrary module(path->string());
  void* read = module.symbol("twkd_read_pdf_pages");
  if (read == nullptr) fail(ErrorKind::kPdfError, "PDF support could not be loaded: " + module.failure());
  return reinterpret_cast<PdfReadFunction>(read);
}

}  // namespace

Extracted read_pdf(const std::filesystem::path& path, const PdfRecognition& recognition) {
  // Opening it ourselves first gives the usual errors for a missing or
  // unreadable file, and refuses FIFOs and devices.
  { ReadOnlyFile check(path); }
  PdfPages pdf;
  pdf_engine()(path.c_str(), &recognition, &pdf);
  if (recognition.enabled && recognition.stop != nullptr && recognition.stop(recognition.context)) {
    fail(ErrorKind::kCancelled, "text recognition was stopped");
  }
  if (pdf.outcome == PdfPages::Outcome::kDamaged) {
    fail(ErrorKind::kPdfError, "the file is damaged or not a PDF document");
  }

  Extracted out;
  if (pdf.outcome == PdfPages::Outcome::kLocked) {
    out.title = title_from(path);
    out.error = "password protected";
    return out;
  }
  for (std::size_t i = 0; i < pdf.pages.size(); ++i) {
    std::string text = squash(utf8::sanitize(pdf.pages[i]));
    std::string().swap(pdf.pages[i]);
    if (!text.empty()) out.blocks.push_back(Block{std::move(text), static_cast<int>(i) + 1});
  }
  const std::string meta = utf8::strip(utf8::sanitize(pdf.title));
  if (out.blocks.empty()) {
    out.title = meta.empty() ? title_from(path) : meta;
    if (!pdf.recognition_failure.empty()) {
      out.error = std::string(kNoSelectableText) +
                  "; text recognition could not start: " + utf8::sanitize(pdf.recognition_failure);
    } else {
      out.error = std::string(pdf.recognised > 0 ? kNoRecognisedText : kNoSelectableText);
    }
    return out;
  }
  out.title = cut(meta.empty() ? title_from(path) : meta, kTitleChars);
  return out;
}

}  // namespace tarnwick::core
