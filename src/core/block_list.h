#pragma once
// A list of rows kept in fixed blocks of 1 MiB instead of one growing array.
//
// A write batch holds up to a million postings, and one large document can add
// hundreds of thousands at once. A growing array doubles by allocating the new
// array beside the old one and copying: 16 MiB in use could briefly take 48 MiB,
// which is what set a scan's peak memory. Blocks are added one at a time and,
// being above the allocator's mapping threshold, go back to the system when
// freed. Rows can be sorted block by block and then read in merged order.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace tarnwick::core {

template <typename T>
class BlockList {
 public:
  static constexpr std::size_t kBlockRows = (1u << 20) / sizeof(T);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& row) {
    if (size_ == blocks_.size() * kBlockRows) {
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlockRows));
    }
    blocks_[size_ / kBlockRows][size_ % kBlockRows] = row;
    ++size_;
  }

  T& operator[](std::size_t i) { return blocks_[i / kBlockRows][i % kBlockRows]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlockRows][i % kBlockRows]; }

  // Keeps the first `n` rows (no more than there are) and frees unused blocks.
  void truncate(std::size_t n) {
    size_ = std::min(size_, n);
    blocks_.resize((size_ + kBlockRows - 1) / kBlockRows);
  }
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }

  template <typename Fn>
  void for_each(Fn fn) {
    for (std::size_t i = 0; i < size_; ++i) fn((*this)[i]);
  }

  // Sorts each block on its own; `merged` then reads the rows in the order one
  // sort of them all would give (rows must be distinct under `less`).
  template <typename Less>
  void sort_blocks(Less less) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      T* first = blocks_[b].get();
      std::sort(first, first + rows_in(b), less);
    }
  }

  // Reads the rows of the sorted blocks in merged order, one `next()` at a time.
  template <typename Less>
  class Merged {
   public:
    // Every block holds at least one row.
    Merged(const BlockList& list, Less less)
        : list_(list), less_(less), at_(list.blocks_.size(), 0), heap_(list.blocks_.size()) {
      for (std::size_t b = 0; b < heap_.size(); ++b) heap_[b] = b;
      std::make_heap(heap_.begin(), heap_.end(), later());
    }
    // The next row; only as many calls as there are rows.
    const T& next() {
      std::pop_heap(heap_.begin(), heap_.end(), later());
      const std::size_t b = heap_.back();
      const T& row = list_.blocks_[b][at_[b]++];
      if (at_[b] < list_.rows_in(b)) {
        std::push_heap(heap_.begin(), heap_.end(), later());
      } else {
        heap_.pop_back();
      }
      return row;
    }

   private:
    // Heap order: the block whose next row comes first on top.
    auto later() const {
      return [this](std::size_t a, std::size_t b) {
        return less_(list_.blocks_[b][at_[b]], list_.blocks_[a][at_[a]]);
      };
    }
    const BlockList& list_;
    Less less_;
    std::vector<std::size_t> at_;
    std::vector<std::size_t> heap_;
  };

  template <typename Less>
  Merged<Less> merged(Less less) const {
    return Merged<Less>(*this, less);
  }

 private:
  std::size_t rows_in(std::size_t block) const {
    return std::min(kBlockRows, size_ - block * kBlockRows);
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::core
