#include "core/pdf_reader.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/extract.h"
#include "core/utf8.h"

namespace tarnwick::core {

namespace {

// Poppler reports every oddity of a damaged file on standard error; the
// reader's outcome already says what went wrong, and an agent server's
// standard streams must stay clean.
void ignore_poppler_message(const std::string&, void*) {}

std::string to_text(const poppler::ustring& u) {
  const poppler::byte_array bytes = u.to_utf8();
  return utf8::sanitize(std::string_view(bytes.data(), bytes.size()));
}

std::string page_text(const poppler::document& doc, int index) {
  try {
    const std::unique_ptr<poppler::page> page(doc.create_page(index));
    if (!page) return {};
    return to_text(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
  } catch (...) {
    return {};  // a page whose text cannot be extracted counts as empty
  }
}

std::string metadata_title(const poppler::document& doc) {
  try {
    return utf8::strip(to_text(doc.info_key("Title")));
  } catch (...) {
    return {};
  }
}

}  // namespace

Extracted _read_pdf(const std::filesystem::path& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });

  // Opening it ourselves first gives the usual errors for a missing or
  // unreadable file, and refuses FIFOs and devices.
  { ReadOnlyFile check(path); }
  const std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) fail("PdfError", "the file is damaged or not a PDF document");

  Extracted out;
  // Pages of a locked document must not be touched: poppler would crash.
  if (doc->is_locked() && doc->unlock("", "")) {
    out.title = _title_from(path);
    out.error = "password protected";
    return out;
  }

  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::string text = _squash(page_text(*doc, i));
    if (!text.empty()) out.blocks.push_back(Block{std::move(text), i + 1});
  }
  const std::string meta = metadata_title(*doc);
  if (out.blocks.empty()) {
    out.title = meta.empty() ? _title_from(path) : meta;
    out.error = "no selectable text (likely a scan)";
    return out;
  }
  out.title = _cut(meta.empty() ? _title_from(path) : meta, 200);
  return out;
}

}  // namespace tarnwick::core
