#pragma once
// TermCounts: a passage's term counts (term -> occurrences in the passage).
//
// While a large file is stored, the counts of all its passages are held at once:
// a 3 MB table makes hundreds of thousands of them. A hash node per term cost
// about 70 bytes; here the term texts of a passage share one buffer and each
// count is a 16-byte row of a table sorted by term, so the same counts take about
// a quarter of that.
//
// Iteration visits the terms in byte order and yields (term, count) pairs by
// value; the term views point into the TermCounts and stay valid until it is
// next changed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::core {

// A quick hash of a term's text for the hash tables of the indexing path: a
// multiply per eight bytes, which for the short texts of terms costs a fraction
// of a general-purpose string hash.
inline std::uint64_t term_hash(std::string_view term) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = term.size() * kOdd;
  std::size_t at = 0;
  for (; at < term.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, term.data() + at, term.size() - at < 8 ? term.size() - at : 8);
    h = (h ^ word) * kOdd;
    h ^= h >> 31;
  }
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 33);
}

class TermCounts {
 public:
  using value_type = std::pair<std::string_view, std::int64_t>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TermCounts::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const { return owner_->_at(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class TermCounts;
    const_iterator(const TermCounts* owner, std::size_t index) : owner_(owner), index_(index) {}
    const TermCounts* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  TermCounts() = default;
  // A term given twice keeps its first count, as a map built from the list would.
  TermCounts(std::initializer_list<value_type> items);

  // The counts of a passage's tokens.
  static TermCounts from_tokens(const std::vector<std::string>& tokens);

  // The count of `term`, added as 0 when absent. The reference stays valid until
  // the next term is added.
  std::int64_t& operator[](std::string_view term);

  // The count of `term`; 0 when absent.
  std::int64_t get(std::string_view term) const;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }
  // The `index`-th pair of the iteration.
  value_type at(std::size_t index) const { return _at(index); }

  bool operator==(const TermCounts& other) const;

 private:
  struct Row {
    std::uint32_t offset = 0;  // of the term in `text_`
    std::uint32_t size = 0;
    std::int64_t count = 0;
  };

  std::string_view _term(const Row& row) const { return {text_.data() + row.offset, row.size}; }
  value_type _at(std::size_t index) const { return {_term(rows_[index]), rows_[index].count}; }
  // The first row whose term is not less than `term`.
  std::vector<Row>::iterator _lower_bound(std::string_view term);
  std::vector<Row>::const_iterator _lower_bound(std::string_view term) const;
  // Adds a row at `at`, where the sorted order puts it.
  Row& insert_row(std::vector<Row>::iterator at, std::string_view term, std::int64_t count);
  void append_row(std::string_view term, std::int64_t count);

  std::string text_{};     // every term, one after another
  std::vector<Row> rows_{};  // sorted by term
};

}  // namespace tarnwick::core
