/*
 * Implements the Bm25 score parts: the term weight, the length normalisation, one term's part, its
 * bound and the coverage factor, each a direct formula over the values the constructor stores.
 */
#include "core/search/bm25.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::core {

Bm25::Bm25(std::int64_t passages, double average_length, std::size_t distinct_terms)
    : passages_(static_cast<double>(passages)),
      average_(std::max(1.0, average_length)),
      distinct_terms_(static_cast<double>(distinct_terms)) {}

double Bm25::idf(std::int64_t df) const {
  const double d = static_cast<double>(df);
  // With 100 passages and df 10, this is log(1 + 90.5 / 10.5), about 2.26.
  return std::log(1.0 + (passages_ - d + 0.5) / (d + 0.5));
}

double Bm25::length_norm(const std::optional<std::int64_t>& length) const {
  const double len = length ? static_cast<double>(*length) : average_;
  return kK1 * (1.0 - kB + kB * len / average_);
}

double Bm25::part(double idf, std::int64_t tf, double norm) {
  const double f = static_cast<double>(tf);
  return idf * (f * (kK1 + 1.0)) / (f + norm);
}

// f (K1 + 1) / (f + norm) < K1 + 1 for every positive norm.
double Bm25::max_part(double idf) { return idf * (kK1 + 1.0); }

double Bm25::coverage(std::size_t terms) const {
  const double share = static_cast<double>(terms) / distinct_terms_;
  // A passage holding every distinct term gets 1.0, and one holding none gets 0.6.
  return 0.6 + 0.4 * share;
}

}  // namespace tarnwick::core
