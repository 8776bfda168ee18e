/*
 * Reranks lexical candidates by fusing their lexical order with an order by cosine similarity to
 * the query's embedding. dense_rerank fetches the stored vectors of the candidates and gives up
 * early when too few have one. Otherwise it embeds the query once, sorts the vectors by similarity
 * and passes both id lists to fuse. The candidates are then stably sorted by fused score.
 */
#include "core/search/dense.h"

#include <algorithm>
#include <limits>

#include "core/base/error.h"
#include "core/models/llm.h"
#include "core/store/store.h"

namespace tarnwick::core::detail {
namespace {

// A similarity that is not a number (a vector holding NaN or infinities) sorts
// last instead of breaking the ordering.
double orderable(double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; }

}  // namespace

std::unordered_map<std::int64_t, double> fuse(const std::vector<std::int64_t>& lexical,
                                              const std::vector<std::int64_t>& dense) {
  std::unordered_map<std::int64_t, double> scores;
  // Each list adds 1 / (60 + r): an id first in both lists gets 2/61, about 0.0328, while one
  // first only in the lexical list gets 1/61.
  for (const auto* ranking : {&lexical, &dense}) {
    int r = 1;
    for (std::int64_t id : *ranking) scores[id] += 1.0 / (kRrfK + r++);
  }
  return scores;
}

std::optional<std::vector<Hit>> dense_rerank(Store& store, std::string_view query,
                                             const std::vector<Hit>& hits,
                                             const TextEmbedder& embedder,
                                             const std::string& model) {
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const Hit& h : hits) ids.push_back(h.chunk_id);
  const std::size_t n = hits.size();

  auto vectors = store.embeddings_for(ids, model);
  // With 20 candidates the threshold is max(3, 5) = 5 vectors; with 8 candidates it is 3.
  if (vectors.size() < std::max<std::size_t>(3, n / 4)) return std::nullopt;

  const std::vector<Vector> query_vectors = embedder.embed({std::string(query)});
  if (query_vectors.empty()) throw BackendError("no embedding returned for the query");
  const Vector& q = query_vectors.front();

  struct Scored {
    std::int64_t id;
    double similarity;
  };
  std::vector<Scored> dense_order;
  dense_order.reserve(vectors.size());
  for (const auto& [id, v] : vectors) dense_order.push_back({id, orderable(cosine(q, v))});
  // The sort is stable, so vectors of equal similarity keep the order in which embeddings_for
  // returned them.
  std::stable_sort(dense_order.begin(), dense_order.end(),
                   [](const Scored& a, const Scored& b) { return a.similarity > b.similarity; });
  std::vector<std::int64_t> dense_ids;
  dense_ids.reserve(dense_order.size());
  for (const auto& s : dense_order) dense_ids.push_back(s.id);

  const auto fused = fuse(ids, dense_ids);
  std::vector<std::size_t> order(n);
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
    auto it = fused.find(hits[i].chunk_id);
    score[i] = it == fused.end() ? 0.0 : it->second;
  }
  // The stable sort keeps the lexical order among equal fused scores; a candidate without a vector
  // has only its lexical share.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });

  std::vector<Hit> out;
  out.reserve(n);
  for (std::size_t i : order) {
    out.push_back(hits[i]);
    out.back().score = score[i];
  }
  return out;
}

}  // namespace tarnwick::core::detail
