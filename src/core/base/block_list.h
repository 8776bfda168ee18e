#pragma once
// A list of rows kept in fixed blocks of 2 MiB instead of one growing array.
//
// A write batch holds up to a million postings, and one large document can add
// hundreds of thousands at once. A growing array doubles by allocating the new
// array beside the old one and copying: 16 MiB in use could briefly take 48 MiB,
// which is what set a scan's peak memory. Blocks are added one at a time and go
// back to the system when freed. Each block is mapped on its own, aligned so
// that the system can back it with one large page: the first touch of every
// 4 KiB page otherwise costs a fault (12-25 us on a virtual machine), and a
// first scan fills and frees hundreds of blocks. Rows can be sorted block by
// block and then read in merged order.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tarnwick::core {

namespace block_list_detail {

constexpr std::size_t kBlockBytes = 2u << 20;

inline void* map_block() {
  // Twice the size, then the unaligned ends are given back.
  void* raw =
      ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * kBlockBytes;
  if (end > aligned + kBlockBytes) {
    ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), end - aligned - kBlockBytes);
  }
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, kBlockBytes, MADV_HUGEPAGE);  // a hint: small pages still work
  return block;
}

struct Unmap {
  void operator()(void* block) const noexcept { ::munmap(block, kBlockBytes); }
};

}  // namespace block_list_detail

template <typename T>
class BlockList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr std::size_t kBlockRows = block_list_detail::kBlockBytes / sizeof(T);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& row) {
    if (size_ == blocks_.size() * kBlockRows) blocks_.emplace_back(block_list_detail::map_block());
    rows(size_ / kBlockRows)[size_ % kBlockRows] = row;
    ++size_;
  }

  T& operator[](std::size_t i) { return rows(i / kBlockRows)[i % kBlockRows]; }
  const T& operator[](std::size_t i) const { return rows(i / kBlockRows)[i % kBlockRows]; }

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
      T* first = rows(b);
      std::sort(first, first + rows_in(b), less);
    }
  }

  // Sorts each block by a whole-number key below `keys` (`key(row)`), rows of
  // one key keeping their order: two passes over the rows, where a comparison
  // sort of a million rows took a tenth of a second. `in_key_order` then reads
  // the rows in the order of a stable sort of them all.
  template <typename Key>
  void sort_blocks_by_key(Key key, std::size_t keys) {
    if (blocks_.empty()) return;
    std::vector<std::size_t> start(keys + 1);
    std::unique_ptr<void, block_list_detail::Unmap> spare(block_list_detail::map_block());
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const T* from = rows(b);
      const std::size_t n = rows_in(b);
      std::fill(start.begin(), start.end(), 0);
      for (std::size_t i = 0; i < n; ++i) ++start[key(from[i]) + 1];
      for (std::size_t k = 1; k <= keys; ++k) start[k] += start[k - 1];
      T* to = static_cast<T*>(spare.get());
      for (std::size_t i = 0; i < n; ++i) to[start[key(from[i])]++] = from[i];
      // The sorted copy becomes the block; the old block is the next spare.
      blocks_[b].swap(spare);
    }
  }

  // Reads the rows after sort_blocks_by_key, one `next()` at a time: each key's
  // rows from every block in turn.
  template <typename Key>
  class InKeyOrder {
   public:
    InKeyOrder(const BlockList& list, Key key)
        : list_(list), key_(key), at_(list.blocks_.size(), 0) {}
    // The next row; only as many calls as there are rows.
    const T& next() {
      for (;;) {
        if (block_ < at_.size()) {
          const std::size_t b = block_;
          if (at_[b] < list_.rows_in(b)) {
            const T& row = list_.rows(b)[at_[b]];
            if (key_(row) == current_) {
              ++at_[b];
              return row;
            }
          }
          ++block_;
        } else {
          block_ = 0;
          ++current_;
        }
      }
    }

   private:
    const BlockList& list_;
    Key key_;
    std::vector<std::size_t> at_;
    std::size_t block_ = 0;
    std::size_t current_ = 0;
  };

  template <typename Key>
  InKeyOrder<Key> in_key_order(Key key) const {
    return InKeyOrder<Key>(*this, key);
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
      const T& row = list_.rows(b)[at_[b]++];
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
        return less_(list_.rows(b)[at_[b]], list_.rows(a)[at_[a]]);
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
  T* rows(std::size_t block) { return static_cast<T*>(blocks_[block].get()); }
  const T* rows(std::size_t block) const { return static_cast<const T*>(blocks_[block].get()); }

  std::vector<std::unique_ptr<void, block_list_detail::Unmap>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::core
