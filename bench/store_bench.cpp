// Library database speed on a synthetic library: passages of about 1,000
// characters whose words follow a Zipf law over a 200,000-word vocabulary
// (roughly 110 distinct terms per passage), ten passages per document.
//
//   TWKD_BENCH_PASSAGES  passages in the library (default 100000)
//   TWKD_BENCH_DB        database file to build or reuse (default: a temporary
//                        folder, removed at the end)
//
// Figures: passages/s while upserting, database size, and the reads the
// ranked search makes for a few queries of terms from common to rare.
//
// With TWKD_BENCH_CORPUS set to a folder of documents, BM_UpsertCorpus also
// indexes every supported file in it (read, split and counted outside the
// timing) into a database of its own, then times the reads for the queries of
// TWKD_BENCH_QUERIES (a TSV file whose last column is the query) or a few
// built-in ones.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/readers/extract.h"
#include "core/store/store.h"
#include "core/store/store_test_access.h"
#include "core/text/text.h"

namespace {

using tarnwick::core::Chunk;
using tarnwick::core::DocumentInput;
using tarnwick::core::Store;
using tarnwick::core::StoreTestAccess;
using tarnwick::core::TermCounts;

constexpr int kVocabulary = 200'000;
constexpr int kPassagesPerDoc = 10;
constexpr std::size_t kPassageChars = 1000;

long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// Word of Zipf rank r (0-based): frequent words are short, like real ones.
std::string word(int r) {
  static const char* const letters = "etaoinshrdlucmfwypvbgkjqxz";
  std::string w;
  unsigned x = static_cast<unsigned>(r) * 2654435761u;
  const int len = 2 + static_cast<int>(std::log2(r + 2.0) / 2.0) + static_cast<int>(x % 3);
  w += letters[r % 26];
  for (int i = 1; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    w += letters[(x >> 16) % 26];
  }
  return w + std::to_string(r % 7);  // keeps distinct ranks distinct enough
}

class Corpus {
 public:
  Corpus() : words_(kVocabulary), cdf_(kVocabulary) {
    double sum = 0;
    for (int r = 0; r < kVocabulary; ++r) {
      words_[r] = word(r);
      sum += 1.0 / (r + 1);
      cdf_[r] = sum;
    }
    for (auto& c : cdf_) c /= sum;
  }

  const std::string& word_of_rank(int r) const { return words_[r]; }

  // Document n, deterministic: its passages and their term counts.
  DocumentInput document(int n) const {
    std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7919 + 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    DocumentInput d{.path = "/bench/folder/doc" + std::to_string(n) + ".txt",
                    .folder = "/bench/folder",
                    .title = "Document " + std::to_string(n),
                    .ext = ".txt",
                    .size = static_cast<std::int64_t>(kPassagesPerDoc * kPassageChars),
                    .mtime = 1.7e9 + n,
                    .sha256 = std::string(64, 'a')};
    for (int p = 0; p < kPassagesPerDoc; ++p) {
      Chunk c{"", p, std::nullopt, std::nullopt};
      TermCounts counts;
      while (c.text.size() < kPassageChars) {
        const int r = static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u(rng)) -
                                       cdf_.begin());
        const std::string& w = words_[std::min(r, kVocabulary - 1)];
        if (!c.text.empty()) c.text += ' ';
        c.text += w;
        ++counts[w];
      }
      d.chunks.push_back(std::move(c));
      d.postings.emplace_back(static_cast<std::size_t>(p), std::move(counts));
    }
    return d;
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// A temporary folder for the database, removed at exit (after the Store,
// which is created later and so destroyed earlier).
struct TempRoot {
  std::filesystem::path path;
  TempRoot() {
    std::string t = (std::filesystem::temp_directory_path() / "twkd-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& temp_root() {
  static const TempRoot root;
  return root.path;
}

std::filesystem::path db_path() {
  if (const char* p = getenv("TWKD_BENCH_DB"); p && *p) return p;
  return temp_root() / "library.sqlite3";
}

std::int64_t bytes_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

int documents_wanted() {
  return static_cast<int>(env_long("TWKD_BENCH_PASSAGES", 100'000) / kPassagesPerDoc);
}

// Upserts documents [from, to) and returns the seconds spent in the store.
double upsert_range(Store& store, int from, int to) {
  double seconds = 0;
  for (int n = from; n < to; ++n) {
    const DocumentInput d = corpus().document(n);
    const auto t0 = std::chrono::steady_clock::now();
    store.upsert_document(d);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return seconds;
}

// Experiment knobs, applied to the benchmark's own connection only:
//   TWKD_BENCH_SQL        SQL run on the connection after opening (pragmas,
//                         an extra index)
//   TWKD_BENCH_PAGE_SIZE  page size of a freshly built database
Store& store_handle(bool fresh = false) {
  static Store store = [&] {
    const auto path = db_path();
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
      if (const long page = env_long("TWKD_BENCH_PAGE_SIZE", 0); page > 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const std::string sql = "PRAGMA page_size=" + std::to_string(page) +
                                "; CREATE TABLE x(a); DROP TABLE x;";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
      }
    }
    return Store(path);
  }();
  static const bool tuned = [] {
    if (const char* sql = getenv("TWKD_BENCH_SQL"); sql && *sql) {
      char* err = nullptr;
      if (sqlite3_exec(StoreTestAccess::connection(store), sql, nullptr, nullptr, &err) !=
          SQLITE_OK) {
        fprintf(stderr, "TWKD_BENCH_SQL failed: %s\n", err);
        std::abort();
      }
    }
    return true;
  }();
  (void)tuned;
  return store;
}

// The shared library; built by BM_UpsertLibrary, or completed on first use.
Store& library() {
  static const bool ready = [] {
    Store& store = store_handle();
    const auto have = store.summary().documents;
    if (have < documents_wanted()) upsert_range(store, static_cast<int>(have), documents_wanted());
    return true;
  }();
  (void)ready;
  return store_handle();
}

void BM_UpsertLibrary(benchmark::State& state) {
  const std::filesystem::path path = db_path();
  for (auto _ : state) {
    Store& store = store_handle(/*fresh=*/true);
    const int docs = documents_wanted();
    const double seconds = upsert_range(store, 0, docs);
    state.SetIterationTime(seconds);
    state.counters["passages_per_s"] = docs * kPassagesPerDoc / seconds;
    sqlite3* db = StoreTestAccess::connection(store);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM postings", -1, &st, nullptr);
    sqlite3_step(st);
    state.counters["postings"] = static_cast<double>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM vocab", -1, &st, nullptr);
    sqlite3_step(st);
    state.counters["vocab"] = static_cast<double>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    state.counters["db_MB"] = bytes_of(path) / 1e6;
  }
}
BENCHMARK(BM_UpsertLibrary)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Replacing documents that are already stored: delete (frequencies given
// back) plus insert, one document per iteration.
void BM_ReplaceDocument(benchmark::State& state) {
  Store& store = library();
  int n = 0;
  const int docs = documents_wanted();
  for (auto _ : state) {
    state.PauseTiming();
    const DocumentInput d = corpus().document(n++ % docs);
    state.ResumeTiming();
    store.upsert_document(d);
  }
  state.SetItemsProcessed(state.iterations() * kPassagesPerDoc);
}
BENCHMARK(BM_ReplaceDocument)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_CorpusStats(benchmark::State& state) {
  Store& store = library();
  for (auto _ : state) benchmark::DoNotOptimize(store.corpus_stats());
}
BENCHMARK(BM_CorpusStats)->Unit(benchmark::kMillisecond);

// postings_for one term of the given Zipf rank.
void BM_PostingsFor(benchmark::State& state) {
  Store& store = library();
  const std::string term = corpus().word_of_rank(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = store.postings_for(term).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PostingsFor)->Arg(30)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

// What the ranked search reads for one query: frequencies of its terms, the
// postings of each, the lengths of every gathered passage, and the 200 best
// passages (here simply the first 200 gathered).
void query_reads(benchmark::State& state, std::vector<int> ranks) {
  Store& store = library();
  std::vector<std::string> terms;
  for (int r : ranks) terms.push_back(corpus().word_of_rank(r));
  std::size_t gathered = 0;
  for (auto _ : state) {
    const auto dfs = store.document_frequencies(terms);
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, bool> seen;
    for (const auto& [term, df] : dfs) {
      for (const auto& [id, tf] : store.postings_for(term)) {
        if (seen.emplace(id, true).second) ids.push_back(id);
      }
    }
    const auto lengths = store.chunk_lengths(ids);
    std::vector<std::int64_t> top(ids.begin(), ids.begin() + std::min<std::size_t>(200, ids.size()));
    const auto rows = store.chunks(top);
    benchmark::DoNotOptimize(lengths.size() + rows.size());
    gathered = ids.size();
  }
  state.counters["passages"] = static_cast<double>(gathered);
}
BENCHMARK_CAPTURE(query_reads, rare_pair, std::vector<int>{5000, 20000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(query_reads, three_mid_terms, std::vector<int>{400, 1500, 9000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(query_reads, common_pair, std::vector<int>{60, 250})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(query_reads, very_common_word, std::vector<int>{30})
    ->Unit(benchmark::kMillisecond);

// --- The benchmark corpus ----------------------------------------------------

std::filesystem::path corpus_db_path() {
  if (const char* p = getenv("TWKD_BENCH_CORPUS_DB"); p && *p) return p;
  return temp_root() / "corpus.sqlite3";
}

Store& corpus_store() {
  static Store store(corpus_db_path());
  return store;
}

// What the indexer would store for one file.
DocumentInput read_document(const std::filesystem::path& file, const std::string& folder) {
  const auto extracted = tarnwick::core::extract(file);
  DocumentInput d{.path = file.string(),
                  .folder = folder,
                  .title = extracted.title,
                  .ext = tarnwick::core::path_extension(file).value_or(""),
                  .size = static_cast<std::int64_t>(std::filesystem::file_size(file)),
                  .mtime = 0.0};
  if (extracted.error && extracted.blocks.empty()) {
    d.status = "skipped";
    d.error = extracted.error;
    return d;
  }
  d.sha256 = std::string(64, '0');
  d.chunks = tarnwick::core::chunk_blocks(extracted.blocks);
  for (std::size_t i = 0; i < d.chunks.size(); ++i) {
    TermCounts counts;
    tarnwick::core::for_each_token(d.chunks[i].text,
                                   [&](std::string_view t) { ++counts[std::string(t)]; });
    d.postings.emplace_back(i, std::move(counts));
  }
  return d;
}

void BM_UpsertCorpus(benchmark::State& state) {
  const char* root = getenv("TWKD_BENCH_CORPUS");
  if (!root || !*root) {
    state.SkipWithError("set TWKD_BENCH_CORPUS to a folder of documents");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    Store& store = corpus_store();
    double store_seconds = 0;
    double read_seconds = 0;
    std::int64_t passages = 0;
    std::int64_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !tarnwick::core::is_supported(entry.path())) continue;
      const auto t0 = std::chrono::steady_clock::now();
      const DocumentInput d = read_document(entry.path(), root);
      const auto t1 = std::chrono::steady_clock::now();
      store.upsert_document(d);
      const auto t2 = std::chrono::steady_clock::now();
      read_seconds += std::chrono::duration<double>(t1 - t0).count();
      store_seconds += std::chrono::duration<double>(t2 - t1).count();
      passages += static_cast<std::int64_t>(d.chunks.size());
      ++files;
    }
    state.SetIterationTime(store_seconds);
    state.counters["files"] = static_cast<double>(files);
    state.counters["passages"] = static_cast<double>(passages);
    state.counters["passages_per_s"] = passages / store_seconds;
    state.counters["read_split_count_s"] = read_seconds;
    sqlite3_exec(StoreTestAccess::connection(store), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                 nullptr, nullptr);
    state.counters["db_MB"] = bytes_of(corpus_db_path()) / 1e6;
  }
}
BENCHMARK(BM_UpsertCorpus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Indexing files again that are already stored (a forced rescan): the old
// version's removal, with its frequencies given back, plus the insertion.
void BM_ReplaceCorpusFiles(benchmark::State& state) {
  const char* root = getenv("TWKD_BENCH_CORPUS");
  if (!root || !*root) {
    state.SkipWithError("set TWKD_BENCH_CORPUS to a folder of documents");
    for (auto _ : state) {
    }
    return;
  }
  std::vector<DocumentInput> docs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (docs.size() == 300) break;
    if (entry.is_regular_file() && tarnwick::core::is_supported(entry.path())) {
      docs.push_back(read_document(entry.path(), root));
    }
  }
  Store& store = corpus_store();
  std::int64_t passages = 0;
  for (auto _ : state) {
    passages = 0;
    for (const auto& d : docs) {
      store.upsert_document(d);
      passages += static_cast<std::int64_t>(d.chunks.size());
    }
  }
  state.counters["files"] = static_cast<double>(docs.size());
  state.counters["passages_per_s"] =
      benchmark::Counter(static_cast<double>(passages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplaceCorpusFiles)->Iterations(1)->Unit(benchmark::kSecond);

std::vector<std::string> corpus_queries() {
  std::vector<std::string> out;
  if (const char* path = getenv("TWKD_BENCH_QUERIES"); path && *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      const auto tab = line.rfind('\t');
      if (tab != std::string::npos) out.push_back(line.substr(tab + 1));
    }
  }
  if (out.empty()) {
    out = {"vacuum", "checkpoint", "foreign key constraint", "python virtual environment",
           "\"file descriptor\"", "\"release notes\""};
  }
  return out;
}

// The index reads of the ranked search for each query in turn (terms from the
// shared text rules); one iteration runs every query.
void BM_CorpusQueryReads(benchmark::State& state) {
  if (!getenv("TWKD_BENCH_CORPUS")) {
    state.SkipWithError("set TWKD_BENCH_CORPUS to a folder of documents");
    for (auto _ : state) {
    }
    return;
  }
  Store& store = corpus_store();
  const auto queries = corpus_queries();
  std::vector<std::vector<std::string>> terms;
  for (const auto& q : queries) {
    std::vector<std::string> unique;
    for (auto& t : tarnwick::core::content_terms(q)) {
      if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
    }
    terms.push_back(unique);
  }
  std::size_t gathered = 0;
  double seconds = 0;
  for (auto _ : state) {
    gathered = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& ts : terms) {
      store.corpus_stats();
      const auto dfs = store.document_frequencies(ts);
      std::vector<std::int64_t> ids;
      std::unordered_map<std::int64_t, bool> seen;
      for (const auto& [term, df] : dfs) {
        for (const auto& [id, tf] : store.postings_for(term)) {
          if (seen.emplace(id, true).second) ids.push_back(id);
        }
      }
      const auto lengths = store.chunk_lengths(ids);
      std::vector<std::int64_t> top(ids.begin(),
                                    ids.begin() + std::min<std::size_t>(200, ids.size()));
      benchmark::DoNotOptimize(lengths.size() + store.chunks(top).size());
      gathered += ids.size();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["passages_gathered"] = static_cast<double>(gathered);
  state.counters["ms_per_query"] =
      1e3 * seconds / static_cast<double>(queries.size() * state.iterations());
}
BENCHMARK(BM_CorpusQueryReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
