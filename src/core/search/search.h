#pragma once
// Ranked search over the library's own inverted index: BM25 over at most
// kCandidates passages, a bonus for passages holding the query as typed, then,
// when an embedder is given, the dense rerank (core/dense). Plus the
// presentation helpers the front ends share: `snippet`, `group_by_document`
// and `highlight_terms`.
//
// Every function keeps no state between calls and runs on the calling thread,
// reading through that thread's own store connection. Store failures while
// ranking lexically reach the caller; a failing dense rerank never does (the
// lexical ranking is kept). Sorts that decide an order are stable: equal
// scores keep the order in which the passages were first met.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::core {

class Store;
class TextEmbedder;

inline constexpr double K1 = 1.4;             // BM25 term-frequency saturation
inline constexpr double B = 0.75;             // BM25 length normalisation
inline constexpr int kCandidates = 200;        // passages BM25 keeps for the later stages
inline constexpr double kPhraseBoost = 0.35;  // share of the top score added for a phrase match

// One ranked passage.
struct Hit {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  double score = 0.0;  // BM25 (+ phrase bonus), or the fused score after a dense rerank
  std::string text;    // the passage as stored
  std::optional<std::string> heading;
  std::optional<int> page;
  std::string title;
  std::string path;
  int rank = 0;  // 1-based position in the ranking

  // "{title}", "{title} · p. {page}" (page present and not 0) or
  // "{title} · {heading}" (heading present and not empty).
  std::string locator() const;
};

// The final ranking, at most `limit` hits (none for a negative limit), ranks
// 1, 2, 3... without gaps. With an embedder and a model name the candidates are
// reranked densely; any failure there keeps the lexical order. Throws only for
// store failures of the lexical stage.
std::vector<Hit> search(Store& store, std::string_view query, int limit = 10,
                        const TextEmbedder* embedder = nullptr, const std::string& model = "");

// The lexical ranking: BM25 with a coverage factor, best first, at most `limit`.
// Empty for a query without content terms, terms unknown to the index or an
// empty library. Reads passage texts only for the kept passages.
std::vector<Hit> bm25(Store& store, std::string_view query, int limit = kCandidates);
// The same ranking read the plain way: the passage count counted afresh, each
// term's postings on their own and the passage lengths looked up afterwards in
// batches. `bm25` reads each term's postings together with the lengths and
// keeps the count until the library changes; both give identical hits.
std::vector<Hit> _bm25_plain(Store& store, std::string_view query, int limit = kCandidates);

// What the last fast ranking on this thread read: the terms whose postings it
// read in full, and the passages in which it looked up the other terms.
struct RankStats {
  std::size_t terms_read_in_full = 0;
  std::size_t passages_looked_up = 0;
};
RankStats _last_rank_stats();

// Turns (passage id, score) pairs into hits, `rank` = 1-based position in
// `scored`; passages or documents that vanished are skipped, leaving gaps.
std::vector<Hit> _hydrate(Store& store, const std::vector<std::pair<std::int64_t, double>>& scored);

// Adds kPhraseBoost x the first hit's score (1.0 when that is 0) to every hit
// whose normalised text holds the normalised query of two or more words.
void _phrase_adjust(std::vector<Hit>& hits, std::string_view query);

// A window of about `width` code points of the flattened passage around the
// first query term it holds, with "…" marking cut ends.
std::string snippet(std::string_view text, std::string_view query, int width = 260);

// Hits of one document, in hit order, and the document's best score.
struct DocumentGroup {
  std::int64_t doc_id = 0;
  std::string title;
  std::string path;
  double score = 0.0;
  std::vector<Hit> hits;
};

// One group per document, best score first (stable: ties keep first appearance).
std::vector<DocumentGroup> group_by_document(const std::vector<Hit>& hits);

// The query's tokens without repeats, stopwords and one-letter tokens kept.
std::vector<std::string> highlight_terms(std::string_view query);

}  // namespace tarnwick::core
