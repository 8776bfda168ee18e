#pragma once
// Ranked search over the library's own inverted index: BM25 over at most
// kCandidates passages, a bonus for passages holding the query as typed, then,
// when an embedder is given, the dense rerank (core/search/dense). The hits'
// presentation (snippets, grouping by document, highlight terms) is in
// presentation.h.
//
// Every function keeps no state between calls and runs on the calling thread,
// reading through that thread's own store connection. Store failures while
// ranking lexically reach the caller; a failing dense rerank never does (the
// lexical ranking is kept, and the failure is reported in a SearchReport).
// Sorts that decide an order are stable: equal scores keep the order in which
// the passages were first met.

#include <string>
#include <string_view>
#include <vector>

#include "core/search/hit.h"

namespace tarnwick::core {

class Store;
class TextEmbedder;

inline constexpr int kCandidates = 200;       // passages BM25 keeps for the later stages
inline constexpr double kPhraseBoost = 0.35;  // share of the top score added for a phrase match

// What became of the dense rerank of one search.
enum class RerankOutcome {
  kNotAsked,       // no embedder or no model: the lexical ranking as it is
  kReranked,       // the candidates reordered by the fused scores
  kTooFewVectors,  // too few candidates have a stored vector: the lexical ranking
  kFailed,         // the embedding call or a vector failed: the lexical ranking
};

// "NotAsked", "Reranked", "TooFewVectors", "Failed".
std::string_view rerank_outcome_name(RerankOutcome outcome);

// How a search went beyond its hits, for a caller that logs it.
struct SearchReport {
  RerankOutcome rerank = RerankOutcome::kNotAsked;
  std::string failure;  // with kFailed: what failed ("BackendError: ..."); else empty
};

// The final ranking, at most `limit` hits (none for a negative limit), ranks
// 1, 2, 3... without gaps. With an embedder and a model name the candidates are
// reranked densely; any failure there keeps the lexical order and is recorded
// in `report` when one is given. Throws only for store failures of the
// lexical stage.
std::vector<Hit> search(Store& store, std::string_view query, int limit = 10,
                        const TextEmbedder* embedder = nullptr, const std::string& model = "",
                        SearchReport* report = nullptr);

// The lexical ranking: BM25 with a coverage factor, best first, at most `limit`.
// Empty for a query without content terms, terms unknown to the index or an
// empty library. Reads passage texts only for the kept passages.
std::vector<Hit> bm25(Store& store, std::string_view query, int limit = kCandidates);

}  // namespace tarnwick::core
