#include "ranking_reference.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/search/bm25.h"
#include "core/search/search.h"
#include "core/search/search_internal.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace tarnwick::testing {
namespace {

using core::Bm25;
using core::Hit;

// A passage met in the postings: the (term index, idf, tf) of each term it
// holds, in the order read, and its length once looked up.
struct Met {
  std::int64_t id = 0;
  struct Part {
    std::size_t term;
    double idf;
    std::int64_t tf;
  };
  std::vector<Part> parts;
  std::optional<std::int64_t> length;
};

// Every passage holding a term, in the order first met reading the terms in
// vocabulary order, each term's postings in the order the store gives them.
std::vector<Met> read_every_posting(core::Store& store, const std::vector<std::string>& unique,
                                    const Bm25& scoring) {
  std::vector<Met> met;
  std::unordered_map<std::int64_t, std::size_t> slot;
  std::size_t term = 0;
  for (const auto& [text, df] : store.document_frequencies(unique)) {
    if (df <= 0) continue;
    const double idf = scoring.idf(df);
    for (const auto& [id, tf] : store.postings_for(text)) {
      const auto [it, fresh] = slot.try_emplace(id, met.size());
      if (fresh) met.push_back({id, {}, std::nullopt});
      auto& parts = met[it->second].parts;
      // A repeated posting of a term updates its count.
      if (!parts.empty() && parts.back().term == term) {
        parts.back().tf = tf;
      } else {
        parts.push_back({term, idf, tf});
      }
    }
    ++term;
  }
  std::vector<std::int64_t> ids;
  for (const Met& m : met) ids.push_back(m.id);
  const auto lengths = store.chunk_lengths(ids);
  for (Met& m : met) {
    if (const auto it = lengths.find(m.id); it != lengths.end()) m.length = it->second;
  }
  return met;
}

}  // namespace

std::vector<Hit> reference_bm25(core::Store& store, std::string_view query, int limit) {
  const std::vector<std::string> terms = core::content_terms(query);
  if (terms.empty()) return {};
  const auto [n, average] = store.count_passages();
  if (n == 0) return {};
  const std::vector<std::string> unique = core::unique_in_order(terms);
  const Bm25 scoring(n, average, unique.size());

  std::vector<std::pair<std::int64_t, double>> scored;
  for (const Met& m : read_every_posting(store, unique, scoring)) {
    const double norm = scoring.length_norm(m.length);
    double total = 0.0;
    for (const auto& part : m.parts) total += Bm25::part(part.idf, part.tf, norm);
    scored.emplace_back(m.id, total * scoring.coverage(m.parts.size()));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  scored.resize(std::min(scored.size(), static_cast<std::size_t>(std::max(0, limit))));
  return core::detail::hydrate(store, scored);
}

std::vector<Hit> reference_search(core::Store& store, std::string_view query, int limit) {
  if (limit <= 0) return {};
  auto hits = reference_bm25(store, query, core::kCandidates);
  core::detail::phrase_adjust(hits, query);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<int>(i) + 1;
  return hits;
}

}  // namespace tarnwick::testing
