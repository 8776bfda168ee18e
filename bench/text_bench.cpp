// Throughput of the text rules and the chunker on English prose and on mixed
// non-ASCII text, one core.
//
// English prose comes from the benchmark corpus (plain-text manuals and notes),
// found through $TWKD_CORPUS or as a "corpus" folder beside any parent of this
// source file or of the working directory; without it, the licence texts in
// /usr/share/common-licenses are used, and failing those a generated text. The
// mixed text is generated: English words interleaved with accented Latin,
// Greek, Cyrillic, Chinese, compatibility characters and combining marks.
//
//   scripts/build release text_bench && build/release/bench/text_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/text/term_counts.h"
#include "core/text/text.h"

namespace fs = std::filesystem;
using namespace tarnwick::core;

namespace {

// Targets for the size of each data set. 4 << 20 is 4 MiB of English prose, and 2 << 20 is 2 MiB
// of mixed text, which is split over four generated texts.
constexpr std::size_t kEnglishBytes = 4 << 20;
constexpr std::size_t kMixedBytes = 2 << 20;

// Reads the whole file through its stream buffer in binary mode, so line endings and non-ASCII
// bytes reach the benchmark as they are stored.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A set, non-empty environment value wins without any check that the folder exists. Otherwise the
// search climbs from the source file's folder, then from the working directory, and takes the
// first ancestor that holds corpus/.corpus-stamp. An empty result means no corpus was found.
fs::path find_corpus() {
  if (const char* env = std::getenv("TWKD_CORPUS"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  // On failure, current_path reports through ec and gives an empty path, for which the inner loop
  // runs zero times.
  for (fs::path start : {fs::path(__FILE__).parent_path(), fs::current_path(ec)}) {
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
      if (fs::exists(p / "corpus" / ".corpus-stamp", ec)) return p / "corpus";
      // At the root the parent path equals the path itself, so this ends the climb; the empty()
      // test ends it for a relative start.
      if (p == p.parent_path()) break;
    }
  }
  return {};
}

// Whole files of English prose, largest first, up to about kEnglishBytes.
std::vector<std::string> load_english() {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path corpus = find_corpus();
  if (!corpus.empty()) {
    // Only .txt files under these two subfolders count. An iteration error, such as a missing
    // subfolder, ends that folder's walk through ec instead of throwing.
    for (const char* sub : {"debian-reference", "notes"}) {
      for (auto it = fs::recursive_directory_iterator(corpus / sub, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".txt") files.push_back(it->path());
      }
    }
  }
  // The licence texts are used only when the corpus gave no file at all, and they are taken
  // whatever their extension.
  if (files.empty()) {
    for (auto it = fs::directory_iterator("/usr/share/common-licenses", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
  }
  // Largest first, so the byte target is reached with few files. The size check comes before each
  // read, so the last file taken can push the total past kEnglishBytes.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) > fs::file_size(b);
  });
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (const auto& f : files) {
    if (total >= kEnglishBytes) break;
    std::string t = read(f);
    // Prose, not box-drawing tables: hardly any non-ASCII bytes.
    std::size_t high = 0;
    for (const char c : t) high += static_cast<unsigned char>(c) >= 0x80;
    // A file is dropped when more than 1% of its bytes are non-ASCII: a 10000-byte file with 100
    // such bytes stays, and one with 101 is skipped. Empty files are dropped as well.
    if (t.empty() || high * 100 > t.size()) continue;
    total += t.size();
    texts.push_back(std::move(t));
  }
  // The generated fallback repeats one short paragraph until it reaches kEnglishBytes, so the
  // English benchmarks still have text to run on when every file was skipped or absent.
  if (texts.empty()) {
    std::string t;
    while (t.size() < kEnglishBytes)
      t += "The quick brown fox jumps over the lazy dog. It's a well-known sentence!\n\n";
    texts.push_back(std::move(t));
  }
  // Reports on standard error how many files were kept and where they came from.
  std::cerr << "English prose: " << texts.size() << " files, " << total / 1024 << " KiB"
            << (corpus.empty() ? " (no corpus found)" : " from " + corpus.string()) << "\n";
  return texts;
}

std::vector<std::string> make_mixed() {
  // Plain English words mixed with accented Latin, Greek, Cyrillic and CJK words, a ligature,
  // fullwidth letters, superscripts, fractions, numerals, a decomposed accent sequence and
  // typographic quotes, so the text rules meet input well beyond ASCII.
  static const std::vector<std::string> words = {
      "the",      "search",          "index",  "Document", "passage", "with",  "results",  "and",
      "Café",     "naïve",           "Straße", "Ørsted",   "résumé",  "Żółć",  "İstanbul", "façade",
      "Ångström", "Привет",          "мир",    "документ", "ΟΔΟΣ",    "λόγος", "Σοφία",    "中文",
      "文档检索", "日本語",          "ﬁle",    "Ｆｕｌｌ", "x²",      "½",     "Ⅻ",        "①",
      "™",        "e\u0301te\u0301", "don’t",  "—",        "“quoted”"};
  // A fixed seed makes the generated text identical on every run, so timings compare across runs.
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  // The gap drawn after each word works like this: 0 (1 chance in 41) ends a paragraph, 1–2 end a
  // sentence, 3–4 add a comma, and 5–40 (36 chances in 41) add a plain space.
  std::uniform_int_distribution<int> gap(0, 40);
  std::vector<std::string> texts(4);
  for (auto& t : texts) {
    // Each of the four texts grows to at least a quarter of kMixedBytes, 512 KiB. It overshoots by
    // at most one word and its gap.
    while (t.size() < kMixedBytes / texts.size()) {
      t += words[pick(rng)];
      const int g = gap(rng);
      t += g == 0 ? ".\n\n" : g < 3 ? ". " : g < 5 ? ", " : " ";
    }
  }
  return texts;
}

// Built on first use and kept for the whole run, so file loading and generation stay outside any
// timed loop.
const std::vector<std::string>& english() {
  static const auto texts = load_english();
  return texts;
}

const std::vector<std::string>& mixed() {
  static const auto texts = make_mixed();
  return texts;
}

// The passages of a set of files, as the indexer sees them.
std::vector<std::string> passages_of(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    for (auto& c : chunk_blocks({Block{f, std::nullopt}})) out.push_back(std::move(c.text));
  }
  return out;
}

// Both sets are chunked on the first call, whichever one is asked for. The results are kept for
// later calls, and the first call comes before the timed loop, so chunking is not part of the
// text-rule timings.
const std::vector<std::string>& passages(bool is_mixed) {
  static const auto en = passages_of(english());
  static const auto mx = passages_of(mixed());
  return is_mixed ? mx : en;
}

std::size_t total_bytes(const std::vector<std::string>& v) {
  std::size_t n = 0;
  for (const auto& s : v) n += s.size();
  return n;
}

template <class F>
void run_over_passages(benchmark::State& state, F&& f) {
  // A range of 0 selects English and any other value selects mixed text; the registrations below
  // pass 0 and 1.
  const auto& ps = passages(state.range(0) != 0);
  state.SetLabel(state.range(0) != 0 ? "mixed" : "english");
  // Only this loop is timed, and each of its iterations runs f once over every passage.
  for (auto _ : state) {
    for (const auto& p : ps) f(p);
  }
  // Throughput counts passage bytes rather than file bytes, so the text rules are measured per
  // byte they were actually given.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(ps)));
}

void BM_tokenize(benchmark::State& state) {
  run_over_passages(state, [](const std::string& p) { benchmark::DoNotOptimize(tokenize(p)); });
}

void BM_for_each_token(benchmark::State& state) {
  std::size_t n = 0;
  // The sink adds up token lengths so the tokens are used. Passing n to DoNotOptimize after the
  // loops keeps the compiler from dropping the calls.
  const std::function<void(std::string_view)> sink = [&n](std::string_view t) { n += t.size(); };
  run_over_passages(state, [&](const std::string& p) { for_each_token(p, sink); });
  benchmark::DoNotOptimize(n);
}

void BM_normalize(benchmark::State& state) {
  run_over_passages(state, [](const std::string& p) { benchmark::DoNotOptimize(normalize(p)); });
}

void BM_plain_text(benchmark::State& state) {
  run_over_passages(state, [](const std::string& p) { benchmark::DoNotOptimize(plain_text(p)); });
}

// Counting a passage's terms from its tokens (tokenizing not timed).
void BM_term_counts(benchmark::State& state) {
  const auto& ps = passages(state.range(0) != 0);
  state.SetLabel(state.range(0) != 0 ? "mixed" : "english");
  // Each passage's tokens are made before timing starts, so only TermCounts::from_tokens is timed.
  // Throughput is still reported in passage bytes, so its rate compares with the other benchmarks.
  std::vector<std::vector<std::string>> tokens;
  for (const auto& p : ps) tokens.push_back(tokenize(p));
  for (auto _ : state) {
    for (const auto& t : tokens) benchmark::DoNotOptimize(TermCounts::from_tokens(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(ps)));
}

void BM_chunk_blocks(benchmark::State& state) {
  // Chunking is timed on whole files, one Block each with no page, and its throughput is counted
  // in file bytes.
  const auto& files = state.range(0) != 0 ? mixed() : english();
  state.SetLabel(state.range(0) != 0 ? "mixed" : "english");
  std::vector<std::vector<Block>> docs;
  for (const auto& f : files) docs.push_back({Block{f, std::nullopt}});
  for (auto _ : state) {
    for (const auto& d : docs) benchmark::DoNotOptimize(chunk_blocks(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(files)));
}

// Each benchmark runs once on English text (0) and once on mixed text (1), and is reported in
// milliseconds.
BENCHMARK(BM_tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_for_each_token)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_normalize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_text)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_term_counts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
