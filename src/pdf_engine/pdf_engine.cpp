// Reads a PDF's page texts and title with poppler; built into the programs that
// link it and into the module the command-line tool loads on demand.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>

#include "core/pdf_engine.h"

namespace {

// Poppler reports every oddity of a damaged file on standard error; the
// reader's outcome already says what went wrong, and an agent server's
// standard streams must stay clean.
void ignore_poppler_message(const std::string&, void*) {}

std::string to_bytes(const poppler::ustring& u) {
  const poppler::byte_array bytes = u.to_utf8();
  return std::string(bytes.data(), bytes.size());
}

std::string page_text(const poppler::document& doc, int index) {
  try {
    const std::unique_ptr<poppler::page> page(doc.create_page(index));
    if (!page) return {};
    return to_bytes(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
  } catch (...) {
    return {};  // a page whose text cannot be extracted counts as empty
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void twkd_read_pdf_pages(
    const char* path, tarnwick::core::PdfPages* out) noexcept {
  using Outcome = tarnwick::core::PdfPages::Outcome;
  try {
    static std::once_flag quiet;
    std::call_once(quiet,
                   [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
    const std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) {
      out->outcome = Outcome::kDamaged;
      return;
    }
    // Pages of a locked document must not be touched: poppler would crash.
    if (doc->is_locked() && doc->unlock("", "")) {
      out->outcome = Outcome::kLocked;
      return;
    }
    const int pages = doc->pages();
    out->pages.reserve(static_cast<std::size_t>(pages > 0 ? pages : 0));
    for (int i = 0; i < pages; ++i) out->pages.push_back(page_text(*doc, i));
    try {
      out->title = to_bytes(doc->info_key("Title"));
    } catch (...) {
      out->title.clear();
    }
    out->outcome = Outcome::kRead;
  } catch (...) {
    out->pages.clear();
    out->outcome = Outcome::kDamaged;
  }
}
