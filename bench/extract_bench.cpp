// extract over every supported file of the benchmark corpus, one benchmark per
// format plus one over everything, reporting files/s and MB/s (bytes of the
// files read, 10^6 per MB). `pipeline/all` adds what the scan does to each
// file before storing it (chunk_blocks, then tokenize each passage), on one
// thread: the work whose speed a from-scratch index is measured against. The
// corpus is found through TWKD_CORPUS, else at ../corpus or ../../corpus from
// the working folder. Files are read once before timing so the page cache
// holds them.
//
//   scripts/build release extract_bench && TWKD_CORPUS=../corpus
//   build/release/bench/extract_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/readers/extract.h"
#include "core/text/text.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::core::extract;

struct Format {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
};

fs::path corpus_root() {
  if (const char* env = std::getenv("TWKD_CORPUS"); env != nullptr && *env != '\0') return env;
  for (const char* guess : {"../corpus", "../../corpus"}) {
    if (fs::exists(fs::path(guess) / ".corpus-stamp")) return guess;
  }
  return {};
}

void run(benchmark::State& state, const Format& format, bool split) {
  std::int64_t errors = 0;
  for (auto _ : state) {
    errors = 0;
    for (const fs::path& p : format.files) {
      const auto result = extract(p);
      errors += result.error.has_value();
      benchmark::DoNotOptimize(result);
      if (!split) continue;
      for (const auto& chunk : tarnwick::core::chunk_blocks(result.blocks)) {
        benchmark::DoNotOptimize(tarnwick::core::tokenize(chunk.text));
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(format.files.size()) * n, benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(format.bytes) * n / 1e6, benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(format.files.size());
  state.counters["errors"] = static_cast<double>(errors);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path root = corpus_root();
  if (root.empty()) {
    std::cerr << "No corpus: set TWKD_CORPUS to the folder made by make-corpus.sh\n";
    return 1;
  }
  static std::map<std::string, Format> formats;
  static Format all;
  std::vector<char> buf(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !tarnwick::core::is_supported(entry.path())) continue;
    const std::uint64_t size = entry.file_size();
    Format& f = formats[*tarnwick::core::path_extension(entry.path())];
    f.files.push_back(entry.path());
    f.bytes += size;
    all.files.push_back(entry.path());
    all.bytes += size;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
  for (const auto& [ext, format] : formats) {
    benchmark::RegisterBenchmark(("extract/" + ext.substr(1)).c_str(), run, std::cref(format), false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const bool split : {false, true}) {
    benchmark::RegisterBenchmark(split ? "pipeline/all" : "extract/all", run, std::cref(all), split)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
