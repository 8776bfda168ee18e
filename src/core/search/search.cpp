#include "core/search/search.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/models/llm.h"
#include "core/search/bm25.h"
#include "core/search/dense.h"
#include "core/search/search_internal.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace tarnwick::core {
namespace {

constexpr std::array<std::string_view, 4> kRerankOutcomeNames = {"NotAsked", "Reranked",
                                                                 "TooFewVectors", "Failed"};

std::size_t word_count(std::u32string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : s) {
    const bool space = utf8::is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void stable_sort_by_score(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
}

// The BM25 ranking as (passage id, score), best first, at most `limit`.
std::vector<std::pair<std::int64_t, double>> rank_bm25(Store& store, std::string_view query,
                                                       int limit) {
  const std::vector<std::string> terms = content_terms(query);
  if (terms.empty()) return {};
  const auto [n, average] = store.corpus_stats();
  if (n == 0) return {};
  const std::vector<std::string> unique = unique_in_order(terms);
  const Bm25 scoring(n, average, unique.size());

  // Terms with an idf, in the order the vocabulary lookup gave them.
  std::vector<detail::WeightedTerm> weighted;
  std::int64_t postings_total = 0;
  for (const auto& [term, df] : store.document_frequencies(unique)) {
    if (df <= 0) continue;
    weighted.push_back({term, scoring.idf(df), df});
    postings_total += df;
  }
  if (weighted.empty()) return {};

  // Passage lengths from the table kept by id when there is one; otherwise
  // each read together with its posting.
  const std::vector<std::int32_t>* lengths = store.passage_lengths(postings_total);
  // Passages are found through a table by id (4 bytes per passage) rather
  // than a hash map (a node per passage met) once a query meets a tenth of
  // them; ids beyond the table still go to the map.
  std::size_t table_size = lengths ? lengths->size() : 0;
  if (!lengths && postings_total * 10 >= n) table_size = static_cast<std::size_t>(n + n / 4 + 1024);
  return detail::rank_pruned(store, weighted, scoring, lengths, table_size,
                             static_cast<std::size_t>(std::max(0, limit)));
}

// The normalised query a passage must hold for the phrase bonus; none for a
// query of fewer than two words.
std::optional<std::string> bonus_phrase(std::string_view query) {
  std::string phrase = utf8::strip(normalize(query));
  if (word_count(utf8::to_u32(phrase)) < 2) return std::nullopt;
  return phrase;
}

// The bonus for holding the phrase, from the score of the first hit.
double phrase_bonus(double first_score) {
  return (first_score == 0.0 ? 1.0 : first_score) * kPhraseBoost;
}

bool holds_phrase(const Hit& hit, const std::string& phrase) {
  return normalize(hit.text).find(phrase) != std::string::npos;
}

// Whether no candidate from `candidate` on can enter the best `limit` of
// `kept` (at least `limit` hits): a later candidate scores at most its BM25
// score, plus the bonus if that is positive, and on a tie the stable sort puts
// it after the hits already read.
bool none_can_enter(const std::vector<Hit>& kept, std::size_t limit, double candidate,
                    const std::optional<double>& bonus, std::vector<double>& scores) {
  scores.clear();
  for (const Hit& h : kept) scores.push_back(h.score);
  const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(limit - 1);
  std::nth_element(scores.begin(), nth, scores.end(), std::greater<>());
  // The bonus is negative when the first score is (stale frequencies can
  // make an idf negative): then a candidate reaches at most its own score.
  const double reach = bonus ? std::max(candidate, candidate + *bonus) : candidate;
  return reach <= *nth;
}

// The best `limit` hits of the lexical stage (BM25 over kCandidates passages,
// then the phrase bonus), exactly as reading and adjusting every candidate
// would give them. Candidates are read best first, in growing slices, until no
// later one can reach the hits kept. A one-word query thus reads just `limit`
// passages, not 200.
std::vector<Hit> best_lexical(Store& store, std::string_view query, std::size_t limit) {
  const auto scored = rank_bm25(store, query, kCandidates);
  const std::optional<std::string> phrase = bonus_phrase(query);
  std::vector<Hit> kept;
  std::optional<double> bonus;  // known once the first hit is read
  std::vector<double> scores;
  std::size_t next = 0;
  std::size_t slice = limit;
  while (next < scored.size()) {
    if (kept.size() >= limit && (!phrase || bonus) &&
        none_can_enter(kept, limit, scored[next].second, bonus, scores)) {
      break;
    }
    const std::size_t end = std::min(scored.size(), next + slice);
    auto hits = detail::hydrate(store, {scored.begin() + static_cast<std::ptrdiff_t>(next),
                                        scored.begin() + static_cast<std::ptrdiff_t>(end)});
    next = end;
    slice *= 2;
    for (Hit& h : hits) {
      if (phrase) {
        if (!bonus) bonus = phrase_bonus(h.score);
        if (holds_phrase(h, *phrase)) h.score += *bonus;
      }
      kept.push_back(std::move(h));
    }
  }
  stable_sort_by_score(kept);
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

// Every candidate, phrase-adjusted, reranked densely when the embedder can;
// the lexical order when it cannot, with the reason in `report`.
std::vector<Hit> densely_reranked(Store& store, std::string_view query,
                                  const TextEmbedder& embedder, const std::string& model,
                                  SearchReport& report) {
  std::vector<Hit> hits = bm25(store, query, kCandidates);
  if (hits.empty()) return {};
  detail::phrase_adjust(hits, query);
  stable_sort_by_score(hits);
  try {
    auto reranked = detail::dense_rerank(store, query, hits, embedder, model);
    if (!reranked) {
      report.rerank = RerankOutcome::kTooFewVectors;
    } else if (!reranked->empty()) {
      hits = std::move(*reranked);
      report.rerank = RerankOutcome::kReranked;
    }
  } catch (const Error& e) {
    // No model server, an embedding error or a damaged vector: the lexical
    // ranking stands on its own.
    report = {RerankOutcome::kFailed, e.describe()};
  } catch (const std::exception& e) {
    report = {RerankOutcome::kFailed, e.what()};
  } catch (...) {
    report = {RerankOutcome::kFailed, "unknown failure"};
  }
  return hits;
}

}  // namespace

std::string_view rerank_outcome_name(RerankOutcome outcome) {
  return kRerankOutcomeNames.at(static_cast<std::size_t>(outcome));
}

std::vector<Hit> bm25(Store& store, std::string_view query, int limit) {
  // One snapshot for the postings read in full and those looked up.
  const Store::ReadTransaction reading(store);
  return detail::hydrate(store, rank_bm25(store, query, limit));
}

std::vector<Hit> search(Store& store, std::string_view query, int limit,
                        const TextEmbedder* embedder, const std::string& model,
                        SearchReport* report) {
  SearchReport outcome;
  std::vector<Hit> hits;
  if (limit <= 0) {
    if (report) *report = outcome;
    return hits;
  }
  if (embedder && !model.empty()) {
    // The dense rerank weighs every candidate.
    hits = densely_reranked(store, query, *embedder, model, outcome);
  } else {
    const Store::ReadTransaction reading(store);
    hits = best_lexical(store, query, static_cast<std::size_t>(limit));
  }
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<int>(i) + 1;
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
  if (report) *report = std::move(outcome);
  return hits;
}

namespace detail {

std::vector<Hit> hydrate(Store& store, const std::vector<std::pair<std::int64_t, double>>& scored) {
  if (scored.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(scored.size());
  for (const auto& s : scored) ids.push_back(s.first);
  auto rows = store.chunks(ids);

  std::unordered_map<std::int64_t, std::optional<DocumentRow>> documents;
  for (const auto& id : ids) {
    auto it = rows.find(id);
    if (it == rows.end() || documents.count(it->second.doc_id)) continue;
    documents.emplace(it->second.doc_id, store.document(it->second.doc_id));
  }

  std::vector<Hit> hits;
  hits.reserve(scored.size());
  int position = 0;
  for (const auto& [id, score] : scored) {
    ++position;
    auto row = rows.find(id);
    if (row == rows.end()) continue;
    const auto& doc = documents[row->second.doc_id];
    if (!doc) continue;
    Hit h;
    h.chunk_id = id;
    h.doc_id = row->second.doc_id;
    h.score = score;
    h.text = row->second.text;
    h.heading = row->second.heading;
    h.page = row->second.page;
    h.title = doc->title;
    h.path = doc->path;
    h.rank = position;
    hits.push_back(std::move(h));
  }
  return hits;
}

void phrase_adjust(std::vector<Hit>& hits, std::string_view query) {
  const std::optional<std::string> phrase = bonus_phrase(query);
  if (hits.empty() || !phrase) return;
  const double bonus = phrase_bonus(hits.front().score);
  for (Hit& h : hits) {
    if (holds_phrase(h, *phrase)) h.score += bonus;
  }
}

}  // namespace detail
}  // namespace tarnwick::core
