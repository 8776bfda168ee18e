#pragma once
// Internal to core/search (and its tests); `search` is the way in from
// outside. Dense rerank: ranks the lexical candidates a second time by cosine similarity
// between the query's embedding and the stored passage vectors, and fuses the
// two rankings by reciprocal rank fusion. It never adds or drops a candidate,
// and a candidate without a vector keeps its lexical share of the fused score.
//
// Runs on the calling query thread with that thread's store connection; the
// one embedding request blocks it for up to the embedding time-out. Failures
// (vector lookup, a damaged vector, the embedding call) propagate and leave the
// given hits untouched; `search` then keeps the lexical ranking.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/search/hit.h"

namespace tarnwick::core {

class Store;
class TextEmbedder;

inline constexpr int kRrfK = 60;  // reciprocal rank fusion constant

namespace detail {

// Cosine similarity over the positions both vectors have, each norm over its
// whole vector; 0.0 when either norm is 0. Double precision throughout.
template <typename A, typename C>
double cosine(const A& a, const C& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i)
    dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  for (const auto& x : a) na += static_cast<double>(x) * static_cast<double>(x);
  for (const auto& x : b) nb += static_cast<double>(x) * static_cast<double>(x);
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Passage id -> sum of 1 / (kRrfK + r) over the 1-based positions r it holds in
// `lexical` and then `dense` (best first).
std::unordered_map<std::int64_t, double> fuse(const std::vector<std::int64_t>& lexical,
                                              const std::vector<std::int64_t>& dense);

// The candidates reordered by fused score with the fused scores set, or
// nullopt (nothing changed) when fewer than max(3, n / 4) of the n candidates
// have a stored vector of `model`.
std::optional<std::vector<Hit>> dense_rerank(Store& store, std::string_view query,
                                             const std::vector<Hit>& hits,
                                             const TextEmbedder& embedder,
                                             const std::string& model);

}  // namespace detail
}  // namespace tarnwick::core
