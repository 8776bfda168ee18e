// Reads a PDF's page texts and title with poppler; built into the programs that
// link it and into the module the command-line tool loads on demand.
//
// The pages are laid out by poppler's own text device, driven through its core
// classes rather than its C++ wrapper: the wrapper opens the file as a stream
// that reads 256 bytes per system call and makes a new text device for every
// page. The texts come out byte for byte as the wrapper's `page::text` (default
// layout) gives them; the tests compare the two.

#include <fcntl.h>
#include <poppler/Error.h>
#include <poppler/ErrorCodes.h>
#include <poppler/GlobalParams.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/XRef.h>
#include <poppler/cpp/poppler-global.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "core/pdf_engine.h"

namespace {

// Files up to this size are read into memory whole; larger ones are read from
// disk as poppler goes, so that one huge PDF does not double its memory.
constexpr off_t kReadWhole = 16 * 1'048'576;

// Poppler reports every oddity of a damaged file on standard error; the
// reader's outcome already says what went wrong, and an agent server's
// standard streams must stay clean.
void ignore_poppler_error(ErrorCategory, Goffset, const char*) {}
void ignore_poppler_message(const std::string&, void*) {}

void start_poppler() {
  // Shared with poppler's C++ wrapper, should the program also use it: its
  // parameters live as long as any user holds them. Never released, so that a
  // thread still reading a PDF while the program exits keeps them.
  alignas(GlobalParamsIniter) static unsigned char storage[sizeof(GlobalParamsIniter)];
  static std::once_flag started;
  std::call_once(started, [] {
    new (storage) GlobalParamsIniter(ignore_poppler_error);
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  });
}

std::string to_bytes(const poppler::ustring& u) {
  const poppler::byte_array bytes = u.to_utf8();
  return std::string(bytes.data(), bytes.size());
}

// The whole file, or nothing when it is too large or cannot be read (poppler
// then reads it from disk and reports what is wrong with it).
std::optional<std::string> whole_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kReadWhole) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank meanwhile is taken as it now is.
    data.resize(got);
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

// The document's output intent names the colour profile of the device it was
// made for; poppler prepares colour transforms for it on every page, which
// costs more than laying out many pages' text and changes no character of it.
// Only this reading's copy of the catalog loses the entry.
void skip_output_intents(PDFDoc& doc) {
  XRef* xref = doc.getXRef();
  Object catalog = xref->getCatalog();
  if (!catalog.isDict() || catalog.dictLookupNF("OutputIntents").isNull()) return;
  Object trimmed(catalog.getDict()->copy(xref));
  trimmed.dictRemove("OutputIntents");
  xref->setModifiedObject(&trimmed, xref->getRoot());
}

// Where the text device writes the page it has just laid out.
void append_to(void* stream, const char* text, int len) {
  if (len > 0) static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(len));
}

// The wrapper handed texts over as UTF-16 made from the C string: the same
// round trip keeps the bytes the same (a NUL ends the page's text, and what is
// not valid UTF-8 comes out as the wrapper made it).
std::string as_wrapper_gives(const std::string& text) {
  return to_bytes(poppler::ustring::from_utf8(text.c_str()));
}

// A document-information string as the wrapper decoded it: UTF-16 (either byte
// order) after a byte-order mark, otherwise one character per byte.
std::string info_text(const GooString& value) {
  const std::string& raw = value.toStr();
  const bool little = value.hasUnicodeMarkerLE();
  const bool wide = little || value.hasUnicodeMarker();
  poppler::ustring text;
  if (wide) {
    text.reserve((raw.size() - 2) / 2);
    // An odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
      const unsigned a = static_cast<unsigned char>(raw[i]);
      const unsigned b = static_cast<unsigned char>(raw[i + 1]);
      text.push_back(static_cast<poppler::ustring::value_type>(little ? (b << 8) | a : (a << 8) | b));
    }
  } else {
    text.reserve(raw.size());
    for (const char c : raw) text.push_back(static_cast<unsigned char>(c));
  }
  return to_bytes(text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void twkd_read_pdf_pages(
    const char* path, tarnwick::core::PdfPages* out) noexcept {
  using Outcome = tarnwick::core::PdfPages::Outcome;
  try {
    start_poppler();
    // Poppler's memory stream reads from these bytes; they outlive the document.
    const std::optional<std::string> bytes = whole_file(path);
    const std::optional<GooString> no_password(std::in_place, "");
    std::unique_ptr<PDFDoc> doc;
    if (bytes) {
      doc = std::make_unique<PDFDoc>(
          new MemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull)),
          no_password, no_password);
    } else {
      doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path), no_password, no_password);
    }
    // Pages of a locked document must not be touched.
    if (!doc->isOk()) {
      out->outcome = doc->getErrorCode() == errEncrypted ? Outcome::kLocked : Outcome::kDamaged;
      return;
    }
    skip_output_intents(*doc);

    const int pages = doc->getNumPages();
    out->pages.reserve(static_cast<std::size_t>(pages > 0 ? pages : 0));
    std::string page_text;
    std::unique_ptr<TextOutputDev> device;
    for (int i = 1; i <= pages; ++i) {
      page_text.clear();
      try {
        // Default layout: neither the content stream's raw order nor the
        // physical layout; the device writes the page when it ends.
        if (!device) device = std::make_unique<TextOutputDev>(append_to, &page_text, false, 0, false, false);
        doc->displayPage(device.get(), i, 72, 72, 0, false, true, false);
        out->pages.push_back(as_wrapper_gives(page_text));
      } catch (...) {
        device.reset();  // a page whose text cannot be extracted counts as empty
        out->pages.emplace_back();
      }
    }
    try {
      const std::unique_ptr<GooString> title = doc->getDocInfoStringEntry("Title");
      if (title) out->title = info_text(*title);
    } catch (...) {
      out->title.clear();
    }
    out->outcome = Outcome::kRead;
  } catch (...) {
    out->pages.clear();
    out->outcome = Outcome::kDamaged;
  }
}
