// Lexical search latency on a library database built from the benchmark
// corpus: median and 95th percentile per query kind (one word, several words,
// a phrase) and over all of them, from the queries in shared/bench/queries.tsv.
//
// The database is built once (extract, chunk_blocks, tokenize, upsert_document,
// as a scan would) and kept under the temporary folder for later runs; delete
// it, or set TWKD_BENCH_DB to another path, to build afresh.
//
// `search_bench --differential[=N]` instead checks the fast ranking against the
// reference one on the same database: N random queries (default 3000) of one
// to four terms, rare, middle and common ones mixed, a quarter of them
// phrases, at several limits. It prints the mismatches found and a digest of
// every fast result (ids and score bits), so that two builds can be compared,
// and exits with 1 on any mismatch.
//
// Locations: TWKD_CORPUS (a corpus folder holding .corpus-stamp) and
// TWKD_QUERIES (the queries file); by default both are looked for beside the
// repository or one of its parent folders ("corpus", "shared/bench/queries.tsv").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/chunk.h"
#include "core/readers/extract.h"
#include "core/search/search.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "ranking_reference.h"

namespace fs = std::filesystem;
using namespace tarnwick::core;
using tarnwick::testing::reference_bm25;
using tarnwick::testing::reference_search;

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

// Random queries over the library's own terms, from a sample of its passages,
// split into thirds by document frequency.
std::vector<std::string> random_queries(Store& store, std::size_t count, std::mt19937_64& rng) {
  const std::int64_t passages = store.summary().passages;
  std::uniform_int_distribution<std::int64_t> any_id(1, std::max<std::int64_t>(1, passages * 2));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4000; ++i) ids.push_back(any_id(rng));
  std::vector<std::string> pool;
  for (const auto& [id, row] : store.chunks(ids)) {
    for (auto& t : content_terms(row.text)) pool.push_back(std::move(t));
  }
  pool = unique_in_order(pool);
  auto dfs = store.document_frequencies(pool);
  std::sort(dfs.begin(), dfs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  std::vector<std::string> out;
  if (dfs.empty()) return out;
  std::uniform_int_distribution<int> terms(1, 4), third(0, 2), phrase(0, 3);
  for (std::size_t q = 0; q < count; ++q) {
    std::string text;
    for (int t = 0, n = terms(rng); t < n; ++t) {
      const std::size_t size = dfs.size(), part = third(rng);
      std::uniform_int_distribution<std::size_t> in(
          part * size / 3, std::max(part * size / 3, (part + 1) * size / 3 - 1));
      text += (t ? " " : "") + dfs[std::min(in(rng), size - 1)].first;
    }
    out.push_back(phrase(rng) == 0 ? "\"" + text + "\"" : text);
  }
  return out;
}

// Whether two rankings give the same hits, order, ranks and scores bit for bit.
bool same_hits(const std::vector<Hit>& a, const std::vector<Hit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].chunk_id != b[i].chunk_id || a[i].rank != b[i].rank ||
        std::bit_cast<std::uint64_t>(a[i].score) != std::bit_cast<std::uint64_t>(b[i].score)) {
      return false;
    }
  }
  return true;
}

// FNV-1a over the ids and score bits of a ranking.
void digest(std::uint64_t& h, const std::vector<Hit>& hits) {
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
  };
  mix(hits.size());
  for (const Hit& hit : hits) {
    mix(static_cast<std::uint64_t>(hit.chunk_id));
    mix(std::bit_cast<std::uint64_t>(hit.score));
  }
}

int run_differential(std::size_t count) {
  Fixture* f = fixture();
  if (!f->store) return 2;
  std::mt19937_64 rng(20261217);
  const auto queries = random_queries(*f->store, count, rng);
  std::size_t mismatches = 0, compared = 0;
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& q : queries) {
    for (const int limit : {1, 10, 50, 200}) {
      const auto fast = bm25(*f->store, q, limit);
      digest(h, fast);
      ++compared;
      if (!same_hits(fast, reference_bm25(*f->store, q, limit))) {
        ++mismatches;
        std::cout << "bm25 differs: " << q << " (limit " << limit << ")\n";
      }
    }
    for (const int limit : {1, 10, 25}) {
      const auto fast = search(*f->store, q, limit);
      digest(h, fast);
      ++compared;
      if (!same_hits(fast, reference_search(*f->store, q, limit))) {
        ++mismatches;
        std::cout << "search differs: " << q << " (limit " << limit << ")\n";
      }
    }
  }
  std::cout << queries.size() << " queries, " << compared << " rankings compared, " << mismatches
            << " differ; digest " << std::hex << h << std::dec << "\n";
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--differential") return run_differential(3000);
    if (arg.starts_with("--differential=")) {
      return run_differential(std::stoul(std::string(arg.substr(15))));
    }
  }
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
