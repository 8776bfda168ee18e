#pragma once
// Internal to core/search (and its tests): the fast lexical ranking, which
// reads only as much of the postings as the best passages need. Callers
// outside this folder use `bm25` and `search` (search.h).
//
// Runs on the calling thread through its own store connection, with arrays
// kept per thread between queries; a ranking never runs inside another on one
// thread. Store failures propagate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/search/bm25.h"

namespace tarnwick::core {

class Store;

namespace detail {

// A query term the index holds, with its weight and how many passages hold it.
struct WeightedTerm {
  std::string term;
  double idf = 0.0;
  std::int64_t df = 0;
};

// What the last pruned ranking on this thread read: the terms whose postings
// it read in full, and the passages in which it looked up the other terms.
struct RankStats {
  std::size_t terms_read_in_full = 0;
  std::size_t passages_looked_up = 0;
};
RankStats last_rank_stats();

// The best `limit` passages as (passage id, score), best first; equal scores
// ordered by the first term (in `terms` order) a passage holds, then by id.
// `terms` are in vocabulary order, which also orders the parts of a sum.
// Passage lengths come from `lengths` (by id; negative: unknown) when given,
// else with each posting. Passages met are found through a table by id for
// ids below `table_size`, through a hash map beyond it. Scores and order are
// exactly those of reading every posting of every term.
std::vector<std::pair<std::int64_t, double>> rank_pruned(Store& store,
                                                         const std::vector<WeightedTerm>& terms,
                                                         const Bm25& scoring,
                                                         const std::vector<std::int32_t>* lengths,
                                                         std::size_t table_size, std::size_t limit);

}  // namespace detail
}  // namespace tarnwick::core
