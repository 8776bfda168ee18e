/*
 * Counts the distinct passages that hold any content term of a query, capped at a limit.
 */
#include "core/search/match_count.h"

#include <unordered_set>

#include "core/store/store.h"
#include "core/text/text.h"

namespace tarnwick::core {

MatchCount count_matches(Store& store, std::string_view query, std::int64_t limit) {
  const auto terms = unique_in_order(content_terms(query));
  if (terms.empty()) return {};
  std::vector<std::string> known;
  for (const auto& [term, df] : store.document_frequencies(terms)) {
    // One term held by more than `limit` passages already settles the count as capped, so no
    // postings are read.
    if (df > limit) return {limit, true};
    if (df > 0) known.push_back(term);
  }
  std::unordered_set<std::int64_t> passages;
  for (const auto& term : known) {
    for (const auto& [chunk_id, tf] : store.postings_for(term)) passages.insert(chunk_id);
  }
  const auto n = static_cast<std::int64_t>(passages.size());
  if (n > limit) return {limit, true};
  return {n, false};
}

}  // namespace tarnwick::core
