#include "core/search/search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "core/search/dense.h"
#include "core/models/llm.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

constexpr char32_t kEllipsis = U'\u2026';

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

// A passage met in the postings: its length (absent when it could not be
// read) and its recorded terms, a chain through Gatherer::entries in the order
// recorded (no allocation per passage).
struct Gathered {
  std::int64_t id;
  std::optional<std::int64_t> length;
  std::uint32_t first = 0;  // first entry of the chain
  std::uint32_t last = 0;   // last entry of the chain
  std::uint32_t terms = 0;  // entries in the chain
};

// One recorded term of a passage: the term's index, its tf, the next entry.
struct TermEntry {
  std::uint32_t term;
  std::uint32_t next;
  std::int64_t tf;
};
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// A passage with its final score, and what decides its place among equal
// scores: the first query term (in vocabulary order) it holds, then its id.
// That is the order in which reading the terms one after another, each in
// passage order, first meets the passages.
struct Ranked {
  double score;
  std::uint32_t first_term;
  std::int64_t id;
};

// What ranking a query needs beyond its results, kept per thread between
// queries: fresh arrays of this size cost a page fault per 4 KiB on every
// query, more than filling them. A ranking never runs inside another.
struct RankScratch {
  std::vector<Gathered> gathered;
  std::vector<TermEntry> entries;
  std::vector<std::uint32_t> table;  // slot + 1 by passage id; 0: not met yet
  std::vector<double> scores;
  std::vector<std::size_t> order;
  std::vector<Ranked> ranked;
  std::vector<std::uint8_t> pending;
};

RankScratch& rank_scratch() {
  thread_local RankScratch scratch;
  return scratch;
}

// Collects passages in the order first met; a term is recorded once per
// passage, a repeated posting updating its tf. Given the number of passage ids
// (`table_size`), ids below it find their passage through a table by id rather
// than a hash map. The arrays are this thread's scratch, cleared for each use.
class Gatherer {
 public:
  explicit Gatherer(std::size_t table_size = 0) {
    gathered.clear();
    entries.clear();
    if (table_size == 0) return;
    table_ = &scratch.table;
    if (table_->size() < table_size) table_->resize(table_size, 0);
  }
  ~Gatherer() {
    if (table_) {
      for (const Gathered& g : gathered) {
        if (static_cast<std::uint64_t>(g.id) < table_->size()) {
          (*table_)[static_cast<std::size_t>(g.id)] = 0;
        }
      }
    }
    // What one very common term needed is not kept for every later query.
    release_if_large(gathered);
    release_if_large(entries);
    release_if_large(scratch.scores);
    release_if_large(scratch.order);
    release_if_large(scratch.ranked);
    release_if_large(scratch.pending);
  }
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  Gathered& meet(std::int64_t chunk_id, std::size_t term, std::int64_t tf, bool* fresh = nullptr) {
    std::size_t slot = 0;
    bool added = false;
    if (table_ && static_cast<std::uint64_t>(chunk_id) < table_->size()) {
      std::uint32_t& entry = (*table_)[static_cast<std::size_t>(chunk_id)];
      added = entry == 0;
      if (added) entry = static_cast<std::uint32_t>(gathered.size() + 1);
      slot = entry - 1;
    } else {
      const auto [it, inserted] = slot_.try_emplace(chunk_id, gathered.size());
      added = inserted;
      slot = it->second;
    }
    if (added) gathered.push_back({chunk_id, std::nullopt, kNoEntry, kNoEntry, 0});
    if (fresh) *fresh = added;
    Gathered& g = gathered[slot];
    const auto t = static_cast<std::uint32_t>(term);
    if (g.terms > 0 && entries[g.last].term == t) {
      entries[g.last].tf = tf;
    } else {
      const auto e = static_cast<std::uint32_t>(entries.size());
      entries.push_back({t, kNoEntry, tf});
      if (g.terms == 0) {
        g.first = e;
      } else {
        entries[g.last].next = e;
      }
      g.last = e;
      ++g.terms;
    }
    return g;
  }
  // The slot of a passage met, or kNoSlot.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t find(std::int64_t chunk_id) const {
    if (table_ && static_cast<std::uint64_t>(chunk_id) < table_->size()) {
      const std::uint32_t entry = (*table_)[static_cast<std::size_t>(chunk_id)];
      return entry == 0 ? kNoSlot : entry - 1;
    }
    const auto it = slot_.find(chunk_id);
    return it == slot_.end() ? kNoSlot : it->second;
  }
  void reserve_more(std::size_t n) {
    if (!table_) slot_.reserve(slot_.size() + n);
    grow(gathered, n);
    grow(entries, n);
  }

  RankScratch& scratch = rank_scratch();
  std::vector<Gathered>& gathered = scratch.gathered;
  std::vector<TermEntry>& entries = scratch.entries;

 private:
  // Room for `n` more, at least doubling, so that a reservation per term does
  // not copy everything each time.
  template <typename T>
  static void grow(std::vector<T>& v, std::size_t n) {
    if (v.size() + n > v.capacity()) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
  }
  template <typename T>
  static void release_if_large(std::vector<T>& v) {
    constexpr std::size_t kKeptBytes = 4 * 1'048'576;
    if (v.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(v);
  }

  std::vector<std::uint32_t>* table_ = nullptr;
  std::unordered_map<std::int64_t, std::size_t> slot_;
};

enum class Reads { joined, plain };

using Weighted = std::vector<std::pair<std::string, double>>;  // (term, idf)

// The arithmetic of a score, shared by every way of reading the postings so
// that they all give the same scores bit for bit: a passage's parts, added in
// the order of the terms, times the coverage factor.
double length_norm(const std::optional<std::int64_t>& length, double average) {
  // A passage whose length could not be read counts as of average length.
  const double len = length ? static_cast<double>(*length) : average;
  return K1 * (1.0 - B + B * len / average);
}
double term_part(double idf, std::int64_t tf, double norm) {
  const double f = static_cast<double>(tf);
  return idf * (f * (K1 + 1.0)) / (f + norm);
}
double coverage_factor(std::size_t terms, double unique_count) {
  const double coverage = static_cast<double>(terms) / unique_count;
  return 0.6 + 0.4 * coverage;
}
// More than any one term's part can be: f (K1 + 1) / (f + norm) < K1 + 1.
double part_bound(double idf) { return idf * (K1 + 1.0); }
// Bounds are compared with this much room, so that sums taken in another
// order than the final one never prune a passage through rounding.
constexpr double kRoom = 1e-9;
// Looking a term up in one passage costs about as much as reading this many
// postings in a row.
constexpr double kLookupCost = 8.0;

thread_local RankStats last_stats;

// The best `limit` passages as the joined reads give them: each term's
// postings in passage order, with the passages' lengths. Terms are read in
// full from the most to the least selective (highest idf first) until the
// passages met so far show that the limit-th score is above anything a
// passage holding only unread terms could reach. The unread terms are then
// looked up only in the passages met, best possible score first, until the
// next one's possible score is below the limit-th exact score found. A common
// term in a multi-word query thus costs a few lookups, not all its postings.
// Scores and their order are exactly those of reading every posting.
std::vector<std::pair<std::int64_t, double>> rank_joined(
    Store& store, const Weighted& weighted, const std::vector<std::int64_t>& dfs,
    double unique_count, double average, const std::vector<std::int32_t>* lengths,
    std::size_t table_size, std::size_t limit) {
  const std::size_t term_count = weighted.size();
  last_stats = {};
  if (limit == 0) return {};
  std::vector<std::size_t> by_weight(term_count);
  for (std::size_t t = 0; t < term_count; ++t) by_weight[t] = t;
  std::stable_sort(by_weight.begin(), by_weight.end(), [&](std::size_t a, std::size_t b) {
    return weighted[a].second > weighted[b].second;
  });
  // Stale frequencies can make an idf zero or negative: then a part can lower
  // a score and no bound holds, so every term is read.
  bool prunable = true;
  for (const auto& w : weighted) prunable = prunable && std::isfinite(w.second) && w.second > 0.0;

  Gatherer gatherer(table_size);
  std::vector<Gathered>& gathered = gatherer.gathered;
  auto read_in_full = [&](std::size_t t) {
    ++last_stats.terms_read_in_full;
    if (lengths) {
      gatherer.reserve_more(static_cast<std::size_t>(std::max<std::int64_t>(0, dfs[t])));
      store.postings_in_passage_order(weighted[t].first, [&](std::int64_t chunk_id, std::int64_t tf) {
        bool fresh = false;
        Gathered& g = gatherer.meet(chunk_id, t, tf, &fresh);
        if (fresh && static_cast<std::uint64_t>(chunk_id) < lengths->size()) {
          const std::int32_t length = (*lengths)[static_cast<std::size_t>(chunk_id)];
          if (length >= 0) g.length = length;
        }
      });
    } else {
      const auto postings = store.postings_with_lengths(weighted[t].first);
      gatherer.reserve_more(postings.size());
      for (const auto& p : postings) {
        bool fresh = false;
        Gathered& g = gatherer.meet(p.chunk_id, t, p.tf, &fresh);
        if (fresh) g.length = p.length;
      }
    }
  };
  // The parts met so far, in the order met: a lower bound of the final sum.
  auto parts_so_far = [&](const Gathered& g) {
    const double norm = length_norm(g.length, average);
    double sum = 0.0;
    for (std::uint32_t e = g.first; e != kNoEntry; e = gatherer.entries[e].next) {
      sum += term_part(weighted[gatherer.entries[e].term].second, gatherer.entries[e].tf, norm);
    }
    return sum;
  };

  double threshold = -std::numeric_limits<double>::infinity();  // the limit-th score is at least this
  // Of the terms not read in full: the largest sum of their parts, and their postings.
  double unread_bound = 0.0;
  std::int64_t unread_postings = 0;
  std::size_t read = 0;
  std::vector<double>& bounds = gatherer.scratch.scores;
  while (read < term_count) {
    read_in_full(by_weight[read++]);
    if (!prunable || read == term_count || gathered.size() < limit) continue;
    unread_bound = 0.0;
    unread_postings = 0;
    for (std::size_t i = read; i < term_count; ++i) {
      unread_bound += part_bound(weighted[by_weight[i]].second);
      unread_postings += dfs[by_weight[i]];
    }
    // The most a passage holding only unread terms can score.
    const double unmet = unread_bound * coverage_factor(term_count - read, unique_count);
    // Looking the rest up in at least `limit` passages must cost less than
    // reading them.
    const double least_lookups = static_cast<double>(limit * (term_count - read));
    if (least_lookups * kLookupCost >= static_cast<double>(unread_postings)) continue;
    bounds.resize(gathered.size());
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      bounds[i] = parts_so_far(gathered[i]) * coverage_factor(gathered[i].terms, unique_count);
    }
    const auto nth = bounds.begin() + static_cast<std::ptrdiff_t>(limit - 1);
    std::nth_element(bounds.begin(), nth, bounds.end(), std::greater<>());
    threshold = *nth;
    if (unmet * (1.0 + kRoom) < threshold) break;
  }
  if (gathered.empty()) return {};

  // The final score of a passage whose every term is known: its parts added
  // in vocabulary order, as reading the terms in that order adds them.
  std::vector<std::pair<std::uint32_t, std::int64_t>> parts;
  auto final_score = [&](const Gathered& g) {
    parts.clear();
    for (std::uint32_t e = g.first; e != kNoEntry; e = gatherer.entries[e].next) {
      parts.emplace_back(gatherer.entries[e].term, gatherer.entries[e].tf);
    }
    const auto by_term = [](const auto& x, const auto& y) { return x.first < y.first; };
    if (!std::is_sorted(parts.begin(), parts.end(), by_term)) std::sort(parts.begin(), parts.end(), by_term);
    const double norm = length_norm(g.length, average);
    double total = 0.0;
    for (const auto& [t, tf] : parts) total += term_part(weighted[t].second, tf, norm);
    return Ranked{total * coverage_factor(g.terms, unique_count), parts.front().first, g.id};
  };

  std::vector<Ranked>& ranked = gatherer.scratch.ranked;
  ranked.clear();
  if (read == term_count) {
    ranked.reserve(gathered.size());
    for (const Gathered& g : gathered) ranked.push_back(final_score(g));
  } else {
    const std::size_t unread_count = term_count - read;
    // What each passage met could still reach with every unread term.
    bounds.resize(gathered.size());
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      bounds[i] = (parts_so_far(gathered[i]) + unread_bound) *
                  coverage_factor(gathered[i].terms + unread_count, unique_count);
    }
    auto reaches = [&](std::size_t i) { return bounds[i] * (1.0 + kRoom) >= threshold; };
    std::vector<std::size_t>& order = gatherer.scratch.order;  // [0, next): scored
    order.clear();
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      if (reaches(i)) order.push_back(i);
    }
    // The limit best exact scores so far, smallest on top.
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    std::vector<std::int64_t> ids;
    std::size_t next = 0;
    std::size_t slice = std::max<std::size_t>(limit, 64);
    while (true) {
      // Those that can no longer reach the risen threshold go.
      order.erase(std::remove_if(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(),
                                 [&](std::size_t i) { return !reaches(i); }),
                  order.end());
      if (next == order.size()) break;
      const std::size_t left = order.size() - next;
      // Before the first slice raises the threshold, far fewer passages
      // than these usually remain; after it, most of those left are looked up.
      const double expected_share = next == 0 ? 0.25 : 1.0;
      if (expected_share * static_cast<double>(left * unread_count) * kLookupCost >
          static_cast<double>(unread_postings)) {
        // So many passages can still rank that reading the unread terms
        // costs less than looking them up: read them, keeping the postings
        // of those passages.
        std::vector<std::uint8_t>& pending = gatherer.scratch.pending;
        pending.assign(gathered.size(), 0);
        for (std::size_t i = next; i < order.size(); ++i) pending[order[i]] = 1;
        for (std::size_t i = read; i < term_count; ++i) {
          const std::size_t t = by_weight[i];
          ++last_stats.terms_read_in_full;
          store.postings_in_passage_order(weighted[t].first, [&](std::int64_t chunk_id, std::int64_t tf) {
            const std::size_t slot = gatherer.find(chunk_id);
            if (slot != Gatherer::kNoSlot && pending[slot]) gatherer.meet(chunk_id, t, tf);
          });
        }
        for (std::size_t i = next; i < order.size(); ++i) ranked.push_back(final_score(gathered[order[i]]));
        break;
      }
      // The next slice: those that can reach the most.
      const std::size_t end = std::min(order.size(), next + slice);
      std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(next),
                       order.begin() + static_cast<std::ptrdiff_t>(end - 1), order.end(),
                       [&](std::size_t x, std::size_t y) { return bounds[x] > bounds[y]; });
      ids.clear();
      for (std::size_t i = next; i < end; ++i) ids.push_back(gathered[order[i]].id);
      std::sort(ids.begin(), ids.end());
      for (std::size_t i = read; i < term_count; ++i) {
        const std::size_t t = by_weight[i];
        store.postings_in_passages(weighted[t].first, ids, [&](std::int64_t chunk_id, std::int64_t tf) {
          gatherer.meet(chunk_id, t, tf);
        });
      }
      last_stats.passages_looked_up += ids.size();
      for (std::size_t i = next; i < end; ++i) {
        ranked.push_back(final_score(gathered[order[i]]));
        best.push(ranked.back().score);
        if (best.size() > limit) best.pop();
      }
      if (best.size() == limit) threshold = std::max(threshold, best.top());
      next = end;
      slice *= 2;
    }
  }

  const std::size_t keep = std::min(ranked.size(), limit);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      if (a.score != b.score) return a.score > b.score;
                      if (a.first_term != b.first_term) return a.first_term < b.first_term;
                      return a.id < b.id;
                    });
  std::vector<std::pair<std::int64_t, double>> scored;
  scored.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) scored.emplace_back(ranked[i].id, ranked[i].score);
  return scored;
}

// The BM25 ranking as (passage id, score), best first, at most `limit`.
std::vector<std::pair<std::int64_t, double>> rank_bm25(Store& store, std::string_view query,
                                                       int limit, Reads reads) {
  const std::vector<std::string> terms = content_terms(query);
  if (terms.empty()) return {};
  const auto [n, stats_average] =
      reads == Reads::joined ? store.corpus_stats() : store._count_passages();
  if (n == 0) return {};
  const double average = std::max(1.0, stats_average);
  const std::vector<std::string> unique = unique_in_order(terms);
  const double unique_count = static_cast<double>(unique.size());

  // Terms with an idf, in the order the vocabulary lookup gave them.
  Weighted weighted;
  std::vector<std::int64_t> dfs;  // of the weighted terms
  std::int64_t postings_total = 0;
  for (const auto& [term, df] : store.document_frequencies(unique)) {
    if (df <= 0) continue;
    const double N = static_cast<double>(n), d = static_cast<double>(df);
    weighted.emplace_back(term, std::log(1.0 + (N - d + 0.5) / (d + 0.5)));
    dfs.push_back(df);
    postings_total += df;
  }
  if (weighted.empty()) return {};

  if (reads == Reads::joined) {
    // Passage lengths from the table kept by id when there is one; otherwise
    // each read together with its posting.
    const std::vector<std::int32_t>* lengths = store.passage_lengths(postings_total);
    // Passages are found through a table by id (4 bytes per passage) rather
    // than a hash map (a node per passage met) once a query meets a tenth of
    // them; ids beyond the table still go to the map.
    std::size_t table_size = lengths ? lengths->size() : 0;
    if (!lengths && postings_total * 10 >= n) table_size = static_cast<std::size_t>(n + n / 4 + 1024);
    return rank_joined(store, weighted, dfs, unique_count, average, lengths, table_size,
                       static_cast<std::size_t>(std::max(0, limit)));
  }

  // The plain way: every posting of every term, in vocabulary order, then the
  // lengths of the passages met.
  Gatherer gatherer;
  for (std::size_t t = 0; t < weighted.size(); ++t) {
    const auto postings = store.postings_for(weighted[t].first);
    gatherer.reserve_more(postings.size());
    for (const auto& [chunk_id, tf] : postings) gatherer.meet(chunk_id, t, tf);
  }
  {
    std::vector<std::int64_t> ids;
    ids.reserve(gatherer.gathered.size());
    for (const auto& g : gatherer.gathered) ids.push_back(g.id);
    const auto found = store.chunk_lengths(ids);
    for (auto& g : gatherer.gathered) {
      if (auto it = found.find(g.id); it != found.end()) g.length = it->second;
    }
  }
  const std::vector<Gathered>& gathered = gatherer.gathered;
  if (gathered.empty()) return {};

  std::vector<double>& scores = gatherer.scratch.scores;
  scores.assign(gathered.size(), 0.0);
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    const double norm = length_norm(gathered[i].length, average);
    double total = 0.0;
    for (std::uint32_t e = gathered[i].first; e != kNoEntry; e = gatherer.entries[e].next) {
      total += term_part(weighted[gatherer.entries[e].term].second, gatherer.entries[e].tf, norm);
    }
    scores[i] = total * coverage_factor(gathered[i].terms, unique_count);
  }

  // Highest first; equal scores keep the order first met. Ordering by (score,
  // first-met position) makes a partial sort give exactly the stable sort's head.
  const std::size_t keep = std::min(gathered.size(), static_cast<std::size_t>(std::max(0, limit)));
  std::vector<std::size_t>& order = gatherer.scratch.order;
  order.resize(gathered.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto better = [&](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (!(scores[b] > scores[a]) && a < b);
  };
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), better);

  std::vector<std::pair<std::int64_t, double>> scored;
  scored.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    scored.emplace_back(gathered[order[i]].id, scores[order[i]]);
  return scored;
}

}  // namespace

std::vector<Hit> bm25(Store& store, std::string_view query, int limit) {
  // One snapshot for the postings read in full and those looked up.
  const Store::ReadTransaction reading(store);
  return _hydrate(store, rank_bm25(store, query, limit, Reads::joined));
}

RankStats _last_rank_stats() { return last_stats; }

std::vector<Hit> _bm25_plain(Store& store, std::string_view query, int limit) {
  return _hydrate(store, rank_bm25(store, query, limit, Reads::plain));
}

std::vector<Hit> _hydrate(Store& store,
                          const std::vector<std::pair<std::int64_t, double>>& scored) {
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

namespace {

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

// The best `limit` hits of the lexical stage (BM25 over kCandidates passages,
// then the phrase bonus), exactly as reading and adjusting every candidate
// would give them. Candidates are read best first, in growing slices, until no
// later one can reach the hits kept: a later candidate scores at most its BM25
// score, plus the bonus if that is positive, and on a tie the stable sort puts
// it after the hits already read. A one-word query thus reads just `limit` passages, not 200.
std::vector<Hit> best_lexical(Store& store, std::string_view query, std::size_t limit) {
  const auto scored = rank_bm25(store, query, kCandidates, Reads::joined);
  const std::optional<std::string> phrase = bonus_phrase(query);
  std::vector<Hit> kept;
  std::optional<double> bonus;  // known once the first hit is read
  std::vector<double> scores;
  std::size_t next = 0;
  std::size_t slice = limit;
  while (next < scored.size()) {
    if (kept.size() >= limit && (!phrase || bonus)) {
      scores.clear();
      for (const Hit& h : kept) scores.push_back(h.score);
      const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(limit - 1);
      std::nth_element(scores.begin(), nth, scores.end(), std::greater<>());
      // The bonus is negative when the first score is (stale frequencies can
      // make an idf negative): then a candidate reaches at most its own score.
      const double own = scored[next].second;
      const double reach = phrase ? std::max(own, own + *bonus) : own;
      if (reach <= *nth) break;
    }
    const std::size_t end = std::min(scored.size(), next + slice);
    auto hits = _hydrate(store, {scored.begin() + static_cast<std::ptrdiff_t>(next),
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

}  // namespace

void _phrase_adjust(std::vector<Hit>& hits, std::string_view query) {
  const std::optional<std::string> phrase = bonus_phrase(query);
  if (hits.empty() || !phrase) return;
  const double bonus = phrase_bonus(hits.front().score);
  for (Hit& h : hits) {
    if (holds_phrase(h, *phrase)) h.score += bonus;
  }
}

std::vector<Hit> search(Store& store, std::string_view query, int limit,
                        const TextEmbedder* embedder, const std::string& model) {
  if (limit <= 0) return {};
  std::vector<Hit> hits;
  if (embedder && !model.empty()) {
    // The dense rerank weighs every candidate.
    hits = bm25(store, query, kCandidates);
    if (hits.empty()) return {};
    _phrase_adjust(hits, query);
    stable_sort_by_score(hits);
    try {
      auto reranked = _dense_rerank(store, query, hits, *embedder, model);
      if (reranked && !reranked->empty()) hits = std::move(*reranked);
    } catch (...) {
      // No model server, an embedding error or a damaged vector: the lexical
      // ranking stands on its own.
    }
  } else {
    const Store::ReadTransaction reading(store);
    hits = best_lexical(store, query, static_cast<std::size_t>(limit));
  }
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<int>(i) + 1;
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
  return hits;
}

std::string snippet(std::string_view text, std::string_view query, int width) {
  if (width < 0) width = 0;
  const std::vector<std::string> terms = content_terms(query);
  // Valid UTF-8 (plain_text decodes and re-encodes), so code points are
  // counted and cut on the bytes themselves, only around the window.
  const std::string flat = plain_text(text);
  const std::string lowered = normalize(flat);

  std::optional<std::size_t> position;
  for (const auto& term : terms) {
    const std::size_t at = lowered.find(term);
    if (at != std::string::npos) {
      position = utf8::length(std::string_view(lowered).substr(0, at));
      break;
    }
  }
  // The byte offset `count` code points after `from`, or the end.
  auto skip = [&flat](std::size_t from, std::size_t count) {
    while (count > 0 && from < flat.size()) {
      utf8::next(flat, from);
      --count;
    }
    return from;
  };
  const std::size_t w = static_cast<std::size_t>(width);
  std::string ellipsis;
  utf8::append(ellipsis, kEllipsis);
  if (!position) {
    const std::size_t cut = skip(0, w);
    if (cut == flat.size()) return flat;
    return flat.substr(0, cut) + ellipsis;
  }
  // The window's start may lie past the end: normalising can lengthen text.
  const std::size_t back = w / 3;
  const std::size_t start = *position > back ? *position - back : 0;
  const std::size_t from = skip(0, start);
  const std::size_t to = skip(from, w);
  std::string out = flat.substr(from, to - from);
  if (start > 0) out = ellipsis + utf8::lstrip(out);
  if (to < flat.size()) out = utf8::rstrip(out) + ellipsis;
  return out;
}

std::vector<DocumentGroup> group_by_document(const std::vector<Hit>& hits) {
  std::vector<DocumentGroup> groups;
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const Hit& h : hits) {
    auto [it, fresh] = index.try_emplace(h.doc_id, groups.size());
    if (fresh) groups.push_back({h.doc_id, h.title, h.path, 0.0, {}});
    DocumentGroup& g = groups[it->second];
    g.hits.push_back(h);
    g.score = std::max(g.score, h.score);
  }
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const DocumentGroup& a, const DocumentGroup& b) { return a.score > b.score; });
  return groups;
}

std::vector<std::string> highlight_terms(std::string_view query) {
  return unique_in_order(tokenize(query));
}

}  // namespace tarnwick::core
