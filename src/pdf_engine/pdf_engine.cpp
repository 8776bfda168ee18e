// Reads a PDF's page texts and title with poppler; built into the programs that
// link it and into the module the command-line tool loads on demand.
//
// The pages are laid out by poppler's own text device, driven through its core
// classes rather than its C++ wrapper: the wrapper opens the file as a stream
// that reads 256 bytes per system call and makes a new text device for every
// page. The texts come out byte for byte as the wrapper's `page::text` (default
// layout) gives them; the tests compare the two.
//
// Poppler makes a page's fonts anew for every page, and making one means
// inflating and parsing its embedded font file: half of the time spent on a
// typical document. The fonts named by the pages' resources are made once per
// document here and handed to each page's graphics state.

#include "core/readers/pdf_engine.h"

#include <fcntl.h>
#include <poppler/Annot.h>
#include <poppler/Dict.h>
#include <poppler/Error.h>
#include <poppler/ErrorCodes.h>
#include <poppler/Gfx.h>
#include <poppler/GfxFont.h>
#include <poppler/GlobalParams.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/XRef.h>
#include <poppler/cpp/poppler-global.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pdf_engine/recognise.h"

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

// The regular file's bytes when it holds at most `max_size` of them, read
// rather than mapped: a file that another program truncates meanwhile would
// make a mapping fault (SIGBUS) where a read just comes up short, and a file
// that shrank is taken as it now is. Nothing when it cannot be opened, is not
// a regular file or is larger.
std::optional<std::string> read_file(const char* path, off_t max_size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_size) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

// The whole file, or nothing when it is too large or cannot be read (poppler
// then reads it from disk and reports what is wrong with it).
std::optional<std::string> whole_file(const char* path) { return read_file(path, kReadWhole); }

// Poppler sizes its table of objects (40 bytes an entry) from the counts a file
// declares, before checking them against anything: a 546-byte file declaring
// ten million objects made it allocate 640 MiB. No real document comes near one
// object per 16 bytes (the benchmark corpus's PDFs hold at least 100 bytes per
// object), so a file declaring more, and more than 262,144 (10 MiB of table),
// is taken as damaged. The counts looked at
// are those poppler sizes tables from: `/Size` (trailers, cross-reference
// streams), `/N` (object streams), each cross-reference section's first
// object and count, `/Index` pairs, and the numbers of "N G obj" headers.
class DeclaredCounts {
 public:
  explicit DeclaredCounts(std::string_view pdf)
      : pdf_(pdf), limit_(std::max<std::uint64_t>(262144, pdf.size() / 16)) {}

  bool too_many() const {
    for (std::size_t at = 0; at < pdf_.size();) {
      const std::size_t next = pdf_.find_first_of("/xo", at);
      if (next == std::string_view::npos) break;
      if (over_at(next)) return true;
      at = next + 1;
    }
    return false;
  }

 private:
  static bool space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
  }
  static bool regular(char c) {  // neither white space nor a delimiter
    return !space(c) && std::string_view("()<>[]{}/%").find(c) == std::string_view::npos;
  }
  bool word_at(std::size_t at, std::string_view word) const {
    return pdf_.substr(at, word.size()) == word &&
           (at + word.size() == pdf_.size() || !regular(pdf_[at + word.size()]));
  }
  std::size_t skip_space(std::size_t at) const {
    while (at < pdf_.size() && space(pdf_[at])) ++at;
    return at;
  }
  // A whole number at `at` (after white space); more than 18 digits count as huge.
  std::optional<std::uint64_t> number(std::size_t& at) const {
    at = skip_space(at);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (at < pdf_.size() && pdf_[at] >= '0' && pdf_[at] <= '9') {
      if (++digits <= 18) value = value * 10 + static_cast<std::uint64_t>(pdf_[at] - '0');
      ++at;
    }
    if (digits == 0) return std::nullopt;
    return digits > 18 ? UINT64_MAX / 2 : value;
  }

  bool over_at(std::size_t at) const {
    if (pdf_[at] == '/') {
      for (const std::string_view name : {"/Size", "/N"}) {
        if (!word_at(at, name)) continue;
        std::size_t after = at + name.size();
        const auto n = number(after);
        return n && *n > limit_;
      }
      if (word_at(at, "/Index")) {
        std::size_t after = skip_space(at + 6);
        if (after >= pdf_.size() || pdf_[after] != '[') return false;
        ++after;
        while (true) {
          const auto first = number(after);
          const auto count = first ? number(after) : std::nullopt;
          if (!count) return false;
          if (*first + *count > limit_) return true;
        }
      }
      return false;
    }
    const bool starts_word = at == 0 || !regular(pdf_[at - 1]);
    if (pdf_[at] == 'x' && starts_word && word_at(at, "xref")) {
      // Sections of "first count" followed by count entries of three words.
      std::size_t after = at + 4;
      while (true) {
        const auto first = number(after);
        const auto count = first ? number(after) : std::nullopt;
        if (!count) return false;
        if (*first + *count > limit_) return true;
        for (std::uint64_t i = 0; i < *count; ++i) {
          if (!number(after) || !number(after)) return false;
          after = skip_space(after);
          if (after >= pdf_.size() || (pdf_[after] != 'n' && pdf_[after] != 'f')) return false;
          ++after;
        }
      }
    }
    // Rebuilding a damaged cross-reference table, poppler takes any line of
    // "N G obj" as object N, "obj" followed by anything and the spaces as C
    // counts them (a vertical tab too): matched here at least as loosely.
    if (pdf_[at] == 'o' && pdf_.substr(at, 3) == "obj") {
      // Back over "N G " before it.
      std::size_t i = at;
      const auto back_over_digits = [&] {
        const std::size_t end = i;
        while (i > 0 && pdf_[i - 1] >= '0' && pdf_[i - 1] <= '9') --i;
        return end - i;
      };
      const auto back_over_space = [&] {
        const std::size_t end = i;
        while (i > 0 && (space(pdf_[i - 1]) || pdf_[i - 1] == '\v')) --i;
        return end - i;
      };
      if (back_over_space() == 0 || back_over_digits() == 0 || back_over_space() == 0) return false;
      const std::size_t num_end = i;
      if (back_over_digits() == 0) return false;
      std::size_t from = i;
      const auto n = number(from);
      return from == num_end && n && *n + 1 > limit_;
    }
    return false;
  }

  std::string_view pdf_;
  std::uint64_t limit_;
};

// Whether the file (its bytes when read whole, else the file itself) declares
// more objects than its size can hold.
bool declares_too_many_objects(const char* path, const std::optional<std::string>& bytes) {
  if (bytes) return DeclaredCounts(*bytes).too_many();
  // Poppler reports what is wrong with a file that cannot be read.
  const std::optional<std::string> large = read_file(path, std::numeric_limits<off_t>::max());
  return large && DeclaredCounts(*large).too_many();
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

// Poppler keeps a graphics state's resources and a font dictionary's fonts
// private and offers no way to pass fonts in. An explicit instantiation may
// name private members, so these give the reader pointers to the three it
// needs; the layout is that of the headers this file is built against.
template <typename Tag, typename Tag::Type Member>
struct Reach {
  friend typename Tag::Type member(Tag) { return Member; }
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
struct GfxResourceStack {
  using Type = GfxResources* Gfx::*;
  friend Type member(GfxResourceStack);
};
struct ResourceFonts {
  using Type = GfxFontDict* GfxResources::*;
  friend Type member(ResourceFonts);
};
struct FontDictFonts {
  using Type = std::vector<std::shared_ptr<GfxFont>> GfxFontDict::*;
  friend Type member(FontDictFonts);
};
#pragma GCC diagnostic pop
template struct Reach<GfxResourceStack, &Gfx::res>;
template struct Reach<ResourceFonts, &GfxResources::fonts>;
template struct Reach<FontDictFonts, &GfxFontDict::fonts>;

// The fonts of one document's page resources, each made once, as poppler's
// font dictionary makes them: a font with its reference and resource name
// always comes out the same, so one made for an earlier page serves a later one.
class PageFonts {
 public:
  explicit PageFonts(XRef* xref) : xref_(xref) {}

  // The fonts poppler would make for the page's resources, in the order of
  // their dictionary; nothing when the page has no font dictionary or one
  // whose fonts poppler tells apart by a hash of their contents (the page is
  // then read the usual way).
  std::optional<std::vector<std::shared_ptr<GfxFont>>> for_page(Dict* resources) {
    if (resources == nullptr) return std::nullopt;
    const Object& entry = resources->lookupNF("Font");
    std::optional<Ref> dict_ref;
    Object fetched;
    Dict* dict = nullptr;
    if (entry.isRef()) {
      fetched = entry.fetch(xref_);
      if (!fetched.isDict()) return std::nullopt;
      dict_ref = entry.getRef();
      dict = fetched.getDict();
    } else if (entry.isDict()) {
      dict = entry.getDict();
    } else {
      return std::nullopt;
    }
    std::vector<std::shared_ptr<GfxFont>> fonts(static_cast<std::size_t>(dict->getLength()));
    for (int i = 0; i < dict->getLength(); ++i) {
      const Object& value = dict->getValNF(i);
      Ref id;
      if (value.isRef()) {
        id = value.getRef();
      } else if (dict_ref) {
        // Poppler's own identifier for a font written inside a shared dictionary.
        id = Ref{i, 100000 + dict_ref->num};
      } else if (value.isDict()) {
        return std::nullopt;
      } else {
        continue;  // no font under that name
      }
      // A document with fonts by the thousand (one per page, say) must not
      // hold them all: the fonts made so far are let go, and those this page
      // uses stay with it.
      Key key{id.num, id.gen, dict->getKey(i)};
      if (made_.size() >= kMaxFonts && !made_.contains(key)) made_.clear();
      auto [made, fresh] = made_.try_emplace(std::move(key));
      if (fresh) {
        // What is not a dictionary names no font, here as on every page.
        Object font = value.fetch(xref_);
        if (font.isDict()) made->second = GfxFont::makeFont(xref_, dict->getKey(i), id, font.getDict());
        if (made->second && !made->second->isOk()) made->second.reset();
      }
      fonts[static_cast<std::size_t>(i)] = made->second;
    }
    return fonts;
  }

 private:
  // Far more than a document usually has; a font takes up to a few hundred KiB.
  static constexpr std::size_t kMaxFonts = 64;
  using Key = std::tuple<int, int, std::string>;
  XRef* xref_;
  std::map<Key, std::shared_ptr<GfxFont>> made_;
};

// What `PDFDoc::displayPage` does for the text device (the page's contents,
// then its annotations), with the page's fonts from `fonts`.
void display_with_fonts(Page& page, XRef* xref, OutputDev& device,
                        std::vector<std::shared_ptr<GfxFont>> fonts) {
  // The graphics state is made from resources whose font dictionary is empty,
  // so that poppler makes no font but an empty dictionary, which then gets
  // the fonts already made.
  std::unique_ptr<Gfx> gfx;
  {
    Object* resources = page.getResourceDictObject();
    Object kept = resources->copy();
    Dict* no_fonts = kept.getDict()->copy(xref);
    no_fonts->set("Font", Object(new Dict(xref)));
    *resources = Object(no_fonts);
    struct Restore {
      Object* at;
      Object* kept;
      ~Restore() { *at = std::move(*kept); }
    } restore{resources, &kept};
    gfx.reset(page.createGfx(&device, 72, 72, 0, false, true, -1, -1, -1, -1, false, nullptr,
                             nullptr, xref));
  }
  GfxResources* stack = gfx.get()->*member(GfxResourceStack{});
  stack->*member(ResourceFonts{})->*member(FontDictFonts{}) = std::move(fonts);

  Object contents = page.getContents();
  if (!contents.isNull()) {
    gfx->saveState();
    gfx->display(&contents);
    gfx->restoreState();
  } else {
    device.dump();
  }
  Annots* annots = page.getAnnots();
  if (!annots->getAnnots().empty()) {
    for (Annot* annot : annots->getAnnots()) annot->draw(gfx.get(), false);
    device.dump();
  }
}

// One page as `PDFDoc::displayPage` lays it out (default resolution, crop box,
// not for printing).
void display_page(PDFDoc& doc, int number, TextOutputDev& device, PageFonts& fonts) {
  Page* page = doc.getPage(number);
  if (page == nullptr) return;
  if (auto made = fonts.for_page(page->getResourceDict())) {
    display_with_fonts(*page, doc.getXRef(), device, std::move(*made));
    return;
  }
  doc.displayPage(&device, number, 72, 72, 0, false, true, false);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void twkd_read_pdf_pages(
    const char* path, const tarnwick::core::PdfRecognition* recognition,
    tarnwick::core::PdfPages* out) noexcept {
  using Outcome = tarnwick::core::PdfPages::Outcome;
  try {
    start_poppler();
    // Poppler's memory stream reads from these bytes; they outlive the document.
    const std::optional<std::string> bytes = whole_file(path);
    if (declares_too_many_objects(path, bytes)) {
      out->outcome = Outcome::kDamaged;
      return;
    }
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
    PageFonts fonts(doc->getXRef());
    for (int i = 1; i <= pages; ++i) {
      page_text.clear();
      try {
        // Default layout: neither the content stream's raw order nor the
        // physical layout; the device writes the page when it ends.
        if (!device) device = std::make_unique<TextOutputDev>(append_to, &page_text, false, 0, false, false);
        display_page(*doc, i, *device, fonts);
        out->pages.push_back(as_wrapper_gives(page_text));
      } catch (...) {
        // Nothing may leave this C entry point. A page whose text cannot be
        // laid out keeps its place as a page without text: recognition may
        // still read it, and a document with no text at all says so.
        device.reset();
        out->pages.emplace_back();
      }
    }
    if (recognition != nullptr && recognition->enabled) {
      tarnwick::pdf_engine::recognise_blank_pages(*doc, *recognition, *out);
    }
    try {
      const std::unique_ptr<GooString> title = doc->getDocInfoStringEntry("Title");
      if (title) out->title = info_text(*title);
    } catch (...) {
      out->title.clear();  // an unreadable Title: the reader titles it from the file name
    }
    out->outcome = Outcome::kRead;
  } catch (...) {
    // Whatever poppler could not cope with, the reader reports as a damaged file.
    out->pages.clear();
    out->outcome = Outcome::kDamaged;
  }
}
