#include "core/pdf_reader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/error.h"
#include "core/extract.h"
#include "core/pdf_engine.h"
#include "core/utf8.h"

// Resolves to the engine when the program links it, and to null otherwise.
extern "C" void twkd_read_pdf_pages(const char* path, tarnwick::core::PdfPages* out) noexcept
    __attribute__((weak));

namespace tarnwick::core {

namespace {

constexpr const char* kModule = "tarnwick-pdf.so";

std::string program_folder() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  const auto slash = buffer.find_last_of('/');
  return slash == std::string::npos ? std::string() : buffer.substr(0, slash);
}

// The engine: linked in, or the module beside the program (loaded once and
// kept for the life of the process); nullptr with `why` set when neither is
// there.
PdfReadFunction pdf_engine(std::string& why) {
  if (twkd_read_pdf_pages != nullptr) return twkd_read_pdf_pages;
  static std::once_flag once;
  static PdfReadFunction loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string path = program_folder() + "/" + kModule;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      failure = error ? error : "cannot load " + path;
      return;
    }
    loaded = reinterpret_cast<PdfReadFunction>(::dlsym(handle, "twkd_read_pdf_pages"));
    if (loaded == nullptr) failure = path + " has no PDF reader";
  });
  why = failure;
  return loaded;
}

}  // namespace

Extracted _read_pdf(const std::filesystem::path& path) {
  // Opening it ourselves first gives the usual errors for a missing or
  // unreadable file, and refuses FIFOs and devices.
  { ReadOnlyFile check(path); }
  std::string why;
  const PdfReadFunction read = pdf_engine(why);
  if (read == nullptr) fail("PdfError", "PDF support could not be loaded: " + why);
  PdfPages pdf;
  read(path.c_str(), &pdf);
  if (pdf.outcome == PdfPages::Outcome::kDamaged) {
    fail("PdfError", "the file is damaged or not a PDF document");
  }

  Extracted out;
  if (pdf.outcome == PdfPages::Outcome::kLocked) {
    out.title = _title_from(path);
    out.error = "password protected";
    return out;
  }
  for (std::size_t i = 0; i < pdf.pages.size(); ++i) {
    std::string text = _squash(utf8::sanitize(pdf.pages[i]));
    std::string().swap(pdf.pages[i]);
    if (!text.empty()) out.blocks.push_back(Block{std::move(text), static_cast<int>(i) + 1});
  }
  const std::string meta = utf8::strip(utf8::sanitize(pdf.title));
  if (out.blocks.empty()) {
    out.title = meta.empty() ? _title_from(path) : meta;
    out.error = "no selectable text (likely a scan)";
    return out;
  }
  out.title = _cut(meta.empty() ? _title_from(path) : meta, 200);
  return out;
}

}  // namespace tarnwick::core
