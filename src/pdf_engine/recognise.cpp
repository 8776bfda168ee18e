#include "pdf_engine/recognise.h"

#include <poppler/PDFDoc.h>
#include <poppler/SplashOutputDev.h>
#include <poppler/splash/SplashBitmap.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::pdf_engine {

namespace {

using Clock = std::chrono::steady_clock;

// Tesseract reads best at about 300 dots per inch. A page larger than a poster
// is rendered at a lower resolution, so that its bitmap stays under 40 million
// pixels (40 MB) and 30,000 pixels a side; below 50 dots per inch nothing
// readable is left and the page is not rendered at all.
constexpr double kDpi = 300.0;
constexpr double kMaxPixels = 40e6;
constexpr double kMaxSide = 30000.0;
constexpr double kMinDpi = 50.0;
// Every installed language slows recognition down; English and at most this
// many others are loaded.
constexpr std::size_t kMaxOtherLanguages = 3;

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The time allowed for one page, and the caller's wish to stop.
struct PageLimits {
  Clock::time_point deadline;
  const core::PdfRecognition* request = nullptr;

  bool stopped() const { return request->stop != nullptr && request->stop(request->context); }
  bool over() const { return Clock::now() > deadline || stopped(); }
};

bool abort_rendering(void* limits) { return static_cast<const PageLimits*>(limits)->over(); }
bool abort_recognition(void* limits, int /*words*/) {
  return static_cast<const PageLimits*>(limits)->over();
}

// One thread's Tesseract, with English and the other installed languages.
class Reader {
 public:
  Reader() {
    // Tesseract reports on standard error; an agent server's streams stay clean.
    api_.SetVariable("debug_file", "/dev/null");
    if (!init("eng")) {
      failure_ = "Tesseract's English language data (tesseract-ocr-eng) could not be loaded";
      return;
    }
    const std::string languages = with_other_languages();
    if (languages != "eng" && !init(languages)) init("eng");
  }

  // Empty when the reader is ready.
  const std::string& failure() const { return failure_; }

  // The text Tesseract reads on a grey bitmap, or nothing when it ran out of
  // time or was stopped.
  std::optional<std::string> read(const SplashBitmap& bitmap, int dpi, PageLimits& limits) {
    api_.SetImage(bitmap.getDataPtr(), bitmap.getWidth(), bitmap.getHeight(), 1,
                  bitmap.getRowSize());
    api_.SetSourceResolution(dpi);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = abort_recognition;
    monitor.cancel_this = &limits;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
    monitor.set_deadline_msecs(static_cast<std::int32_t>(std::max<std::int64_t>(1, left.count())));
    std::optional<std::string> text;
    // Asking for the text of a page whose recognition stopped would start it
    // again without a limit.
    if (api_.Recognize(&monitor) == 0 && !limits.over()) {
      const std::unique_ptr<char[]> got(api_.GetUTF8Text());
      text = got ? std::string(got.get()) : std::string();
    }
    api_.Clear();
    return text;
  }

 private:
  bool init(const std::string& languages) {
    return api_.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) == 0 ||
           api_.Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT) == 0;
  }

  // "eng" and, by name, up to kMaxOtherLanguages others from the installed
  // data ("osd" and "equ" are not languages). Worked out once per process.
  std::string with_other_languages() {
    static std::once_flag once;
    static std::string languages = "eng";
    std::call_once(once, [this] {
      std::vector<std::string> installed;
      api_.GetAvailableLanguagesAsVector(&installed);
      std::sort(installed.begin(), installed.end());
      std::size_t others = 0;
      for (const std::string& name : installed) {
        if (name == "eng" || name == "osd" || name == "equ" || name.empty()) continue;
        if (others++ == kMaxOtherLanguages) break;
        languages += "+" + name;
      }
    });
    return languages;
  }

  tesseract::TessBaseAPI api_;
  std::string failure_;
};

Reader& this_threads_reader() {
  thread_local Reader reader;
  return reader;
}

// The page as a grey bitmap at the resolution it is read at, or nothing when it
// is too large, empty or could not be rendered in time.
std::unique_ptr<SplashOutputDev> render(PDFDoc& doc, int page, PageLimits& limits, int& dpi) {
  const double width = doc.getPageCropWidth(page);
  const double height = doc.getPageCropHeight(page);
  if (!(width > 0 && height > 0)) return nullptr;
  const double scale = std::min({kDpi, 72.0 * std::sqrt(kMaxPixels / (width * height)),
                                 72.0 * kMaxSide / std::max(width, height)});
  if (!(scale >= kMinDpi)) return nullptr;
  dpi = static_cast<int>(scale);
  SplashColor paper;
  std::fill(std::begin(paper), std::end(paper), 0xff);
  auto device = std::make_unique<SplashOutputDev>(splashModeMono8, 4, false, paper);
  device->setFontAntialias(true);
  device->setVectorAntialias(true);
  device->startDoc(&doc);
  doc.displayPage(device.get(), page, dpi, dpi, 0, false, true, false, abort_rendering, &limits);
  if (limits.over() || device->getBitmap() == nullptr) return nullptr;
  return device;
}

}  // namespace

void recognise_blank_pages(PDFDoc& doc, const core::PdfRecognition& request, core::PdfPages& out) {
  std::vector<std::size_t> blank_pages;
  for (std::size_t i = 0; i < out.pages.size(); ++i) {
    if (blank_pages.size() >= static_cast<std::size_t>(std::max(0, request.max_pages))) break;
    if (blank(out.pages[i])) blank_pages.push_back(i);
  }
  if (blank_pages.empty()) return;
  try {
    Reader& reader = this_threads_reader();
    if (!reader.failure().empty()) {
      out.recognition_failure = reader.failure();
      return;
    }
    const int total = static_cast<int>(blank_pages.size());
    const auto page_time = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(request.page_seconds, 0.001, 3600.0)));
    for (int k = 0; k < total; ++k) {
      PageLimits limits{Clock::now() + page_time, &request};
      if (limits.stopped()) return;
      if (request.on_page != nullptr) request.on_page(request.context, k + 1, total);
      const std::size_t index = blank_pages[static_cast<std::size_t>(k)];
      int dpi = 0;
      const auto device = render(doc, static_cast<int>(index) + 1, limits, dpi);
      if (!device) continue;
      if (auto text = reader.read(*device->getBitmap(), dpi, limits)) {
        out.pages[index] = std::move(*text);
        ++out.recognised;
      }
    }
  } catch (const std::exception& e) {
    out.recognition_failure = e.what();
  } catch (...) {
    out.recognition_failure = "text recognition failed";
  }
}

}  // namespace tarnwick::pdf_engine
