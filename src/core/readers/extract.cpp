#include "core/readers/extract.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/readers/package_readers.h"
#include "core/readers/pdf_engine.h"
#include "core/readers/pdf_reader.h"
#include "core/readers/reader_support.h"
#include "core/readers/text_readers.h"

namespace tarnwick::core {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// The PDF engine's recognition request for the caller's options; the options
// outlive the request.
PdfRecognition recognition_request(const ExtractOptions& options) {
  PdfRecognition request;
  request.enabled = options.recognise_scans;
  request.context = const_cast<ExtractOptions*>(&options);
  request.on_page = [](void* context, int current, int total) {
    const auto& o = *static_cast<const ExtractOptions*>(context);
    if (o.on_recognising) o.on_recognising(current, total);
  };
  request.stop = [](void* context) {
    const auto& o = *static_cast<const ExtractOptions*>(context);
    return o.cancelled && o.cancelled();
  };
  return request;
}

// The file as the reader for `ext` reads it; nothing when no reader takes
// that extension. Throws what the reader throws.
std::optional<Extracted> read_by_extension(const std::filesystem::path& path, std::string_view ext,
                                           const ExtractOptions& options) {
  const std::uint64_t max_bytes = options.max_bytes;
  if (ext == ".pdf") return read_pdf(path, recognition_request(options));
  if (ext == ".docx") return read_docx(path, max_bytes);
  if (ext == ".pptx") return read_pptx(path, max_bytes);
  if (ext == ".epub") return read_epub(path, max_bytes);
  if (ext == ".rtf") return read_rtf(path, max_bytes);
  if (contains(kHtmlExts, ext)) return read_html(path, max_bytes);
  if (contains(kTableExts, ext)) return read_table(path, max_bytes);
  if (contains(kPlainExts, ext) || contains(kCodeExts, ext)) return read_plain(path, max_bytes);
  return std::nullopt;
}

// The error text a document records for `failure`: an Error describes itself;
// running out of memory, other exceptions and anything else thrown are named
// as internal failures.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& err) {
    return utf8::sanitize(err.describe());
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::kMemoryError, "not enough memory to read the file").describe();
  } catch (const std::exception& err) {
    return utf8::sanitize(Error(ErrorKind::kInternalError, err.what()).describe());
  } catch (...) {
    return Error(ErrorKind::kInternalError, "unknown failure").describe();
  }
}

}  // namespace

Extracted extract(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ExtractOptions options;
  options.max_bytes = max_bytes;
  return extract(path, options);
}

Extracted extract(const std::filesystem::path& path, const ExtractOptions& options) {
  std::optional<std::string> ext;
  try {
    ext = path_extension(path);
    if (std::optional<Extracted> read = read_by_extension(path, ext.value_or(""), options)) {
      return std::move(*read);
    }
  } catch (...) {
    // Every failure of a reader becomes the document's error text.
    Extracted failed;
    failed.error = describe_failure(std::current_exception());
    failed.title = failure_title(path);
    return failed;
  }
  Extracted unsupported;
  unsupported.title = title_from(path);
  unsupported.error = "unsupported format (" + ext.value_or("no extension") + ")";
  return unsupported;
}

std::uint64_t packaged_read_bound(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const std::string ext = path_extension(path).value_or("");
  return is_packaged_ext(ext) ? package_read_bound(path, ext, max_bytes) : 0;
}

}  // namespace tarnwick::core
