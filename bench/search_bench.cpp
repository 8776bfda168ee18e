// Lexical search latency on a library database built from the benchmark
// corpus: median and 95th percentile per query kind (one word, several words,
// a phrase) and over all of them, from the queries in shared/bench/queries.tsv.
//
// The database is built once (extract, chunk_blocks, tokenize, upsert_document,
// as a scan would) and kept under the temporary folder for later runs; delete
// it, or set TWKD_BENCH_DB to another path, to build afresh.
//
// Locations: TWKD_CORPUS (a corpus folder holding .corpus-stamp) and
// TWKD_QUERIES (the queries file); by default both are looked for beside the
// repository or one of its parent folders ("corpus", "shared/bench/queries.tsv").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/readers/extract.h"
#include "core/search/search.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace fs = std::filesystem;
using namespace tarnwick::core;

namespace {

std::optional<fs::path> find_beside_repository(const fs::path& relative) {
  for (fs::path dir = fs::absolute(fs::path(__FILE__)).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / relative)) return dir / relative;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> locate(const char* env, const fs::path& relative) {
  if (const char* v = std::getenv(env); v && *v) return fs::path(v);
  return find_beside_repository(relative);
}

struct Query {
  std::string kind;
  std::string text;
};

std::vector<Query> load_queries(const fs::path& path) {
  std::vector<Query> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, text;
    if (std::getline(fields, id, '\t') && std::getline(fields, kind, '\t') &&
        std::getline(fields, text)) {
      out.push_back({kind, text});
    }
  }
  return out;
}

// Indexes every supported file of the corpus in batched transactions, as a scan does.
void build_database(Store& store, const fs::path& corpus) {
  const auto start = std::chrono::steady_clock::now();
  Store::WriteBatch batch(store);
  std::size_t files = 0, passages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || !is_supported(entry.path())) continue;
    Extracted ex = extract(entry.path());
    DocumentInput doc{.path = entry.path().string(),
                      .folder = corpus.string(),
                      .title = ex.title,
                      .ext = path_extension(entry.path()).value_or(""),
                      .size = static_cast<std::int64_t>(entry.file_size()),
                      .mtime = 0.0,
                      .sha256 = ""};
    if (ex.error) {
      doc.status = "skipped";
      doc.error = ex.error;
    } else {
      doc.chunks = chunk_blocks(ex.blocks);
      for (std::size_t i = 0; i < doc.chunks.size(); ++i) {
        TermCounts counts;
        for_each_token(doc.chunks[i].text, [&](std::string_view t) { ++counts[std::string(t)]; });
        doc.postings.emplace_back(i, std::move(counts));
      }
    }
    passages += doc.chunks.size();
    store.upsert_document(doc);
    ++files;
  }
  batch.commit();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "built the benchmark database: " << files << " files, " << passages
            << " passages in " << seconds << " s\n";
}

struct Fixture {
  std::unique_ptr<Store> store;
  std::map<std::string, std::vector<std::string>> queries;  // kind -> texts
};

Fixture* fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    auto corpus = locate("TWKD_CORPUS", "corpus");
    auto queries = locate("TWKD_QUERIES", "shared/bench/queries.tsv");
    if (!corpus || !fs::exists(*corpus / ".corpus-stamp") || !queries) {
      std::cerr << "search_bench: corpus or queries not found (set TWKD_CORPUS, TWKD_QUERIES)\n";
      return f;
    }
    fs::path db = std::getenv("TWKD_BENCH_DB")
                      ? fs::path(std::getenv("TWKD_BENCH_DB"))
                      : fs::temp_directory_path() / "twkd-search-bench" / "library.sqlite3";
    const fs::path done = db.string() + ".complete";
    if (!fs::exists(done)) {
      fs::remove(db);
      fs::remove(db.string() + "-wal");
      fs::remove(db.string() + "-shm");
    }
    f->store = std::make_unique<Store>(db);
    if (!fs::exists(done)) {
      build_database(*f->store, *corpus);
      std::ofstream(done) << "ok\n";
    }
    for (auto& q : load_queries(*queries)) {
      f->queries[q.kind].push_back(q.text);
      f->queries["all"].push_back(q.text);
    }
    return f;
  }();
  return f;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// One iteration = one query of the kind, taken in turn.
void BM_Search(benchmark::State& state, const std::string& kind) {
  Fixture* f = fixture();
  if (!f->store || f->queries[kind].empty()) {
    state.SkipWithError("no corpus database or no queries of this kind");
    return;
  }
  const auto& texts = f->queries[kind];
  std::vector<double> ms;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = search(*f->store, texts[i++ % texts.size()], 10);
    const auto t1 = std::chrono::steady_clock::now();
    hits += result.size();
    benchmark::DoNotOptimize(result);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}

// One query on its own, to see which ones make the tail.
void BM_Query(benchmark::State& state, const std::string& text) {
  Fixture* f = fixture();
  if (!f->store) {
    state.SkipWithError("no corpus database");
    return;
  }
  for (auto _ : state) {
    auto result = search(*f->store, text, 10);
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* kind : {"all", "word", "multi", "phrase"}) {
    benchmark::RegisterBenchmark(("BM_Search/" + std::string(kind)).c_str(), BM_Search,
                                 std::string(kind))
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3);
  }
  if (auto queries = locate("TWKD_QUERIES", "shared/bench/queries.tsv")) {
    for (const auto& q : load_queries(*queries)) {
      benchmark::RegisterBenchmark(("BM_Query/" + q.text).c_str(), BM_Query, q.text)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
