// The pruned ranking reads terms in full from the most to the least selective
// (highest idf first) until the passages met so far show that the limit-th
// score is above anything a passage holding only unread terms could reach.
// The unread terms are then looked up only in the passages met, best possible
// score first, until the next one's possible score is below the limit-th
// exact score found. A common term in a multi-word query thus costs a few
// lookups, not all its postings.

#include "core/search/pruned_ranking.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>

#include "core/store/store.h"

namespace tarnwick::core::detail {
namespace {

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
  std::vector<double> bounds;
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
  explicit Gatherer(std::size_t table_size) {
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
    release_if_large(scratch.bounds);
    release_if_large(scratch.order);
    release_if_large(scratch.ranked);
    release_if_large(scratch.pending);
  }
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // Records that passage `chunk_id` holds term `term` `tf` times; `fresh`
  // tells whether the passage was met for the first time.
  Gathered& meet(std::int64_t chunk_id, std::size_t term, std::int64_t tf, bool* fresh = nullptr) {
    bool added = false;
    const std::size_t slot = slot_of(chunk_id, added);
    if (added) gathered.push_back({chunk_id, std::nullopt, kNoEntry, kNoEntry, 0});
    if (fresh) *fresh = added;
    Gathered& g = gathered[slot];
    const auto t = static_cast<std::uint32_t>(term);
    if (g.terms > 0 && entries[g.last].term == t) {
      entries[g.last].tf = tf;
      return g;
    }
    const auto e = static_cast<std::uint32_t>(entries.size());
    entries.push_back({t, kNoEntry, tf});
    if (g.terms == 0) {
      g.first = e;
    } else {
      entries[g.last].next = e;
    }
    g.last = e;
    ++g.terms;
    return g;
  }
  // The slot of a passage met, or kNoSlot.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t find(std::int64_t chunk_id) const {
    if (in_table(chunk_id)) {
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
  bool in_table(std::int64_t chunk_id) const {
    return table_ && static_cast<std::uint64_t>(chunk_id) < table_->size();
  }
  // The slot of `chunk_id`, given the next free one when it is new (`added`).
  std::size_t slot_of(std::int64_t chunk_id, bool& added) {
    if (in_table(chunk_id)) {
      std::uint32_t& entry = (*table_)[static_cast<std::size_t>(chunk_id)];
      added = entry == 0;
      if (added) entry = static_cast<std::uint32_t>(gathered.size() + 1);
      return entry - 1;
    }
    const auto [it, inserted] = slot_.try_emplace(chunk_id, gathered.size());
    added = inserted;
    return it->second;
  }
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

// Bounds are compared with this much room, so that sums taken in another
// order than the final one never prune a passage through rounding.
constexpr double kRoom = 1e-9;
// Looking a term up in one passage costs about as much as reading this many
// postings in a row.
constexpr double kLookupCost = 8.0;

thread_local RankStats last_stats;

// One query's pruned ranking, in the steps `rank` names.
class PrunedRanking {
 public:
  PrunedRanking(Store& store, const std::vector<WeightedTerm>& terms, const Bm25& scoring,
                const std::vector<std::int32_t>* lengths, std::size_t table_size,
                std::size_t limit);

  std::vector<std::pair<std::int64_t, double>> rank();

 private:
  void read_selective_terms();
  void read_in_full(std::size_t t);
  void total_unread();
  double limit_th_bound_so_far();
  void score_every_passage();
  void look_up_unread_terms();
  std::vector<std::size_t>& passages_that_may_rank();
  void read_unread_for(const std::vector<std::size_t>& order, std::size_t next);
  void look_up_slice(std::vector<std::size_t>& order, std::size_t next, std::size_t end);
  std::vector<std::pair<std::int64_t, double>> best();

  double parts_so_far(const Gathered& g) const;
  Ranked final_score(const Gathered& g);
  bool reaches(std::size_t i) const { return bounds_[i] * (1.0 + kRoom) >= threshold_; }
  std::size_t unread_count() const { return terms_.size() - read_; }

  Store& store_;
  const std::vector<WeightedTerm>& terms_;
  const Bm25& scoring_;
  const std::vector<std::int32_t>* lengths_;
  const std::size_t limit_;
  std::vector<std::size_t> by_weight_;  // term indexes, highest idf first
  bool prunable_ = true;
  Gatherer gatherer_;
  std::vector<Gathered>& gathered_ = gatherer_.gathered;
  std::vector<double>& bounds_ = gatherer_.scratch.bounds;
  std::vector<Ranked>& ranked_ = gatherer_.scratch.ranked;
  std::size_t read_ = 0;  // terms of by_weight_ read in full
  double threshold_ =
      -std::numeric_limits<double>::infinity();  // the limit-th score is at least this
  // Of the terms not read in full: the largest sum of their parts, and their postings.
  double unread_bound_ = 0.0;
  std::int64_t unread_postings_ = 0;
  // The limit best exact scores found by lookups, smallest on top.
  std::priority_queue<double, std::vector<double>, std::greater<>> best_scores_;
  std::vector<std::pair<std::uint32_t, std::int64_t>> parts_;  // final_score's scratch
};

PrunedRanking::PrunedRanking(Store& store, const std::vector<WeightedTerm>& terms,
                             const Bm25& scoring, const std::vector<std::int32_t>* lengths,
                             std::size_t table_size, std::size_t limit)
    : store_(store),
      terms_(terms),
      scoring_(scoring),
      lengths_(lengths),
      limit_(limit),
      by_weight_(terms.size()),
      gatherer_(table_size) {
  for (std::size_t t = 0; t < terms.size(); ++t) by_weight_[t] = t;
  std::stable_sort(by_weight_.begin(), by_weight_.end(),
                   [&](std::size_t a, std::size_t b) { return terms[a].idf > terms[b].idf; });
  // Stale frequencies can make an idf zero or negative: then a part can lower
  // a score and no bound holds, so every term is read.
  for (const auto& w : terms) prunable_ = prunable_ && std::isfinite(w.idf) && w.idf > 0.0;
}

std::vector<std::pair<std::int64_t, double>> PrunedRanking::rank() {
  read_selective_terms();
  if (gathered_.empty()) return {};
  ranked_.clear();
  if (read_ == terms_.size()) {
    score_every_passage();
  } else {
    look_up_unread_terms();
  }
  return best();
}

// Reads terms in full, most selective first, until the rest may be looked up
// instead: when the limit-th score so far is above what a passage holding
// only unread terms can reach, and looking them up costs less than reading.
void PrunedRanking::read_selective_terms() {
  while (read_ < terms_.size()) {
    read_in_full(by_weight_[read_++]);
    if (!prunable_ || read_ == terms_.size() || gathered_.size() < limit_) continue;
    total_unread();
    // The most a passage holding only unread terms can score.
    const double unmet = unread_bound_ * scoring_.coverage(unread_count());
    // Looking the rest up in at least `limit` passages must cost less than
    // reading them.
    const double least_lookups = static_cast<double>(limit_ * unread_count());
    if (least_lookups * kLookupCost >= static_cast<double>(unread_postings_)) continue;
    threshold_ = limit_th_bound_so_far();
    if (unmet * (1.0 + kRoom) < threshold_) break;
  }
}

void PrunedRanking::read_in_full(std::size_t t) {
  ++last_stats.terms_read_in_full;
  if (lengths_) {
    gatherer_.reserve_more(static_cast<std::size_t>(std::max<std::int64_t>(0, terms_[t].df)));
    store_.postings_in_passage_order(terms_[t].term, [&](std::int64_t chunk_id, std::int64_t tf) {
      bool fresh = false;
      Gathered& g = gatherer_.meet(chunk_id, t, tf, &fresh);
      if (fresh && static_cast<std::uint64_t>(chunk_id) < lengths_->size()) {
        const std::int32_t length = (*lengths_)[static_cast<std::size_t>(chunk_id)];
        if (length >= 0) g.length = length;
      }
    });
    return;
  }
  const auto postings = store_.postings_with_lengths(terms_[t].term);
  gatherer_.reserve_more(postings.size());
  for (const auto& p : postings) {
    bool fresh = false;
    Gathered& g = gatherer_.meet(p.chunk_id, t, p.tf, &fresh);
    if (fresh) g.length = p.length;
  }
}

void PrunedRanking::total_unread() {
  unread_bound_ = 0.0;
  unread_postings_ = 0;
  for (std::size_t i = read_; i < terms_.size(); ++i) {
    unread_bound_ += Bm25::max_part(terms_[by_weight_[i]].idf);
    unread_postings_ += terms_[by_weight_[i]].df;
  }
}

// The limit-th largest of the passages' scores so far (each a lower bound of
// its final score), so a lower bound of the final limit-th score.
double PrunedRanking::limit_th_bound_so_far() {
  bounds_.resize(gathered_.size());
  for (std::size_t i = 0; i < gathered_.size(); ++i) {
    bounds_[i] = parts_so_far(gathered_[i]) * scoring_.coverage(gathered_[i].terms);
  }
  const auto nth = bounds_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1);
  std::nth_element(bounds_.begin(), nth, bounds_.end(), std::greater<>());
  return *nth;
}

// The parts met so far, in the order met: a lower bound of the final sum.
double PrunedRanking::parts_so_far(const Gathered& g) const {
  const double norm = scoring_.length_norm(g.length);
  double sum = 0.0;
  for (std::uint32_t e = g.first; e != kNoEntry; e = gatherer_.entries[e].next) {
    const TermEntry& entry = gatherer_.entries[e];
    sum += Bm25::part(terms_[entry.term].idf, entry.tf, norm);
  }
  return sum;
}

// The final score of a passage whose every term is known: its parts added in
// vocabulary order, as reading the terms in that order adds them.
Ranked PrunedRanking::final_score(const Gathered& g) {
  parts_.clear();
  for (std::uint32_t e = g.first; e != kNoEntry; e = gatherer_.entries[e].next) {
    parts_.emplace_back(gatherer_.entries[e].term, gatherer_.entries[e].tf);
  }
  const auto by_term = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(parts_.begin(), parts_.end(), by_term)) {
    std::sort(parts_.begin(), parts_.end(), by_term);
  }
  const double norm = scoring_.length_norm(g.length);
  double total = 0.0;
  for (const auto& [t, tf] : parts_) total += Bm25::part(terms_[t].idf, tf, norm);
  return Ranked{total * scoring_.coverage(g.terms), parts_.front().first, g.id};
}

void PrunedRanking::score_every_passage() {
  ranked_.reserve(gathered_.size());
  for (const Gathered& g : gathered_) ranked_.push_back(final_score(g));
}

// Looks the unread terms up in the passages that can still rank, in growing
// slices of those that can reach the most, raising the threshold with each
// slice's exact scores; or reads them after all when that costs less.
void PrunedRanking::look_up_unread_terms() {
  std::vector<std::size_t>& order = passages_that_may_rank();  // [0, next): scored
  std::size_t next = 0;
  std::size_t slice = std::max<std::size_t>(limit_, 64);
  while (true) {
    // Those that can no longer reach the risen threshold go.
    order.erase(std::remove_if(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(),
                               [&](std::size_t i) { return !reaches(i); }),
                order.end());
    if (next == order.size()) return;
    const std::size_t left = order.size() - next;
    // Before the first slice raises the threshold, far fewer passages than
    // these usually remain; after it, most of those left are looked up.
    const double expected_share = next == 0 ? 0.25 : 1.0;
    if (expected_share * static_cast<double>(left * unread_count()) * kLookupCost >
        static_cast<double>(unread_postings_)) {
      read_unread_for(order, next);
      return;
    }
    const std::size_t end = std::min(order.size(), next + slice);
    look_up_slice(order, next, end);
    next = end;
    slice *= 2;
  }
}

// The passages met that could still reach the threshold with every unread
// term, with `bounds_` set to what each could reach.
std::vector<std::size_t>& PrunedRanking::passages_that_may_rank() {
  bounds_.resize(gathered_.size());
  for (std::size_t i = 0; i < gathered_.size(); ++i) {
    bounds_[i] = (parts_so_far(gathered_[i]) + unread_bound_) *
                 scoring_.coverage(gathered_[i].terms + unread_count());
  }
  std::vector<std::size_t>& order = gatherer_.scratch.order;
  order.clear();
  for (std::size_t i = 0; i < gathered_.size(); ++i) {
    if (reaches(i)) order.push_back(i);
  }
  return order;
}

// So many passages can still rank that reading the unread terms costs less
// than looking them up: reads them, keeping the postings of the passages
// order[next...], and scores those.
void PrunedRanking::read_unread_for(const std::vector<std::size_t>& order, std::size_t next) {
  std::vector<std::uint8_t>& pending = gatherer_.scratch.pending;
  pending.assign(gathered_.size(), 0);
  for (std::size_t i = next; i < order.size(); ++i) pending[order[i]] = 1;
  for (std::size_t i = read_; i < terms_.size(); ++i) {
    const std::size_t t = by_weight_[i];
    ++last_stats.terms_read_in_full;
    store_.postings_in_passage_order(terms_[t].term, [&](std::int64_t chunk_id, std::int64_t tf) {
      const std::size_t slot = gatherer_.find(chunk_id);
      if (slot != Gatherer::kNoSlot && pending[slot]) gatherer_.meet(chunk_id, t, tf);
    });
  }
  for (std::size_t i = next; i < order.size(); ++i) {
    ranked_.push_back(final_score(gathered_[order[i]]));
  }
}

// Looks the unread terms up in the passages order[next, end) after moving
// there those that can reach the most, scores them, and raises the threshold
// to the limit-th exact score found when there are that many.
void PrunedRanking::look_up_slice(std::vector<std::size_t>& order, std::size_t next,
                                  std::size_t end) {
  std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(next),
                   order.begin() + static_cast<std::ptrdiff_t>(end - 1), order.end(),
                   [&](std::size_t x, std::size_t y) { return bounds_[x] > bounds_[y]; });
  std::vector<std::int64_t> ids;
  for (std::size_t i = next; i < end; ++i) ids.push_back(gathered_[order[i]].id);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = read_; i < terms_.size(); ++i) {
    const std::size_t t = by_weight_[i];
    store_.postings_in_passages(terms_[t].term, ids, [&](std::int64_t chunk_id, std::int64_t tf) {
      gatherer_.meet(chunk_id, t, tf);
    });
  }
  last_stats.passages_looked_up += ids.size();
  for (std::size_t i = next; i < end; ++i) {
    ranked_.push_back(final_score(gathered_[order[i]]));
    best_scores_.push(ranked_.back().score);
    if (best_scores_.size() > limit_) best_scores_.pop();
  }
  if (best_scores_.size() == limit_) threshold_ = std::max(threshold_, best_scores_.top());
}

std::vector<std::pair<std::int64_t, double>> PrunedRanking::best() {
  const std::size_t keep = std::min(ranked_.size(), limit_);
  std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked_.end(), [](const Ranked& a, const Ranked& b) {
                      if (a.score != b.score) return a.score > b.score;
                      if (a.first_term != b.first_term) return a.first_term < b.first_term;
                      return a.id < b.id;
                    });
  std::vector<std::pair<std::int64_t, double>> scored;
  scored.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) scored.emplace_back(ranked_[i].id, ranked_[i].score);
  return scored;
}

}  // namespace

RankStats last_rank_stats() { return last_stats; }

std::vector<std::pair<std::int64_t, double>> rank_pruned(
    Store& store, const std::vector<WeightedTerm>& terms, const Bm25& scoring,
    const std::vector<std::int32_t>* lengths, std::size_t table_size, std::size_t limit) {
  last_stats = {};
  if (limit == 0) return {};
  PrunedRanking ranking(store, terms, scoring, lengths, table_size, limit);
  return ranking.rank();
}

}  // namespace tarnwick::core::detail
