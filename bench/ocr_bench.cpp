// Text recognition of scanned PDF pages: pages per second on this machine,
// through the PDF engine as a scan calls it (render at 300 dpi, Tesseract with
// the installed languages). The pages are made here: pictures five inches wide
// of ten lines of 20-point text, as a scanner gives them. Each thread's
// Tesseract is made on its first page, before timing.
//
//   scripts/build release ocr_bench && build/release/bench/ocr_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/readers/pdf_engine.h"
#include "scanned_pdf.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPages = 4;

std::string prose_page(int n) {
  std::string text;
  for (int line = 0; line < 10; ++line) {
    text += "Page " + std::to_string(n) + " line " + std::to_string(line) + " ships dock\n";
  }
  return text;
}

// The scanned document, removed when the benchmark ends.
struct ScannedFile {
  fs::path path = fs::temp_directory_path() / ("ocr_bench_" + std::to_string(getpid()) + ".pdf");
  ScannedFile() {
    std::vector<std::string> pages;
    for (int i = 1; i <= kPages; ++i) pages.push_back(prose_page(i));
    std::ofstream(path, std::ios::binary) << tarnwick::testing::make_scanned_pdf(pages);
  }
  ~ScannedFile() { fs::remove(path); }
};

void BM_recognise_pages(benchmark::State& state) {
  static const ScannedFile file;
  const fs::path& path = file.path;
  tarnwick::core::PdfRecognition request;
  request.enabled = true;
  {
    tarnwick::core::PdfPages warm;
    twkd_read_pdf_pages(path.c_str(), &request, &warm);
    if (warm.recognised != kPages) state.SkipWithError("recognition did not read every page");
  }
  std::int64_t pages = 0;
  for (auto _ : state) {
    tarnwick::core::PdfPages out;
    twkd_read_pdf_pages(path.c_str(), &request, &out);
    pages += out.recognised;
    benchmark::DoNotOptimize(out.pages.data());
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_recognise_pages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
