#pragma once
// Bm25: the arithmetic of a passage's lexical score, in one place, so that
// every way of reading the postings (and the reference the tests compare
// with) adds the same parts in the same order and gets the same score bit for
// bit. A passage's score is the sum, in the order of the query's terms, of
// one part per term it holds, times a factor for the share of the query's
// distinct terms it holds. The type also owns the bound of a part, which the
// ranking uses to skip passages that cannot reach its hits.
//
// A small immutable value; safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::core {

class Bm25 {
 public:
  static constexpr double kK1 = 1.4;  // term-frequency saturation
  static constexpr double kB = 0.75;  // length normalisation

  // For a library of `passages` passages of `average_length` code points on
  // average (below 1 counts as 1) and a query of `distinct_terms` distinct
  // content terms (at least 1).
  Bm25(std::int64_t passages, double average_length, std::size_t distinct_terms);

  // The weight of a term held by `df` passages. Zero or negative when stale
  // frequencies put `df` above half the passage count or beyond it.
  double idf(std::int64_t df) const;

  // The length part of a passage's parts; a passage whose length could not be
  // read counts as of average length.
  double length_norm(const std::optional<std::int64_t>& length) const;

  // One term's part of a score: the term's weight, its count in the passage
  // and the passage's `length_norm`.
  static double part(double idf, std::int64_t tf, double norm);

  // More than `part` can be for any count and length when `idf` is positive.
  static double max_part(double idf);

  // The factor for a passage holding `terms` of the query's distinct terms.
  double coverage(std::size_t terms) const;

 private:
  double passages_;
  double average_;
  double distinct_terms_;
};

}  // namespace tarnwick::core
