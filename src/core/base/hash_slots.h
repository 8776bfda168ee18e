#pragma once
// HashSlots: the slots of an open-addressing hash table over entries that the
// caller keeps numbered in a vector of its own (entry n is stored as n + 1, 0
// is free). Probing is linear and the table is kept at most half full, so a
// probe meets a free slot soon. The indexing path looks terms up millions of
// times; unlike a hash map of strings this allocates nothing per entry.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick::core {

class HashSlots {
 public:
  // `smallest`: the number of slots the table starts with, a power of two.
  explicit HashSlots(std::size_t smallest) : smallest_(smallest) {}

  // Empties the table and gives its memory back.
  void clear() noexcept {
    std::vector<std::uint32_t>().swap(slots_);
    used_ = 0;
  }

  // Empties the table, sized so that `entries` entries fit without growing.
  void reset(std::size_t entries) {
    std::size_t size = smallest_;
    while (size < 2 * entries) size *= 2;
    slots_.assign(size, 0);
    used_ = 0;
  }

  struct Found {
    std::uint32_t entry;  // the entry's number; for a new one, the number to give it
    bool fresh;           // absent: the caller appends it, then calls take(slot)
    std::size_t slot;
  };

  // The entry with `hash` for which `same(n)` holds, or where a new one goes.
  // `hash_of(n)` gives an entry's hash when the table grows. Nothing is
  // recorded until take(), so an append that fails in between leaves the
  // table as it was.
  template <class Same, class HashOf>
  Found find(std::uint64_t hash, const Same& same, const HashOf& hash_of) {
    if (2 * (static_cast<std::size_t>(used_) + 1) > slots_.size()) _grow(hash_of);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) return {used_, true, at};
      if (same(slots_[at] - 1)) return {slots_[at] - 1, false, at};
    }
  }

  // Records the new entry that find() placed at `slot`.
  void take(std::size_t slot) noexcept { slots_[slot] = ++used_; }

  std::size_t slots() const { return slots_.size(); }

 private:
  template <class HashOf>
  void _grow(const HashOf& hash_of) {
    std::vector<std::uint32_t> larger(std::max(smallest_, 2 * slots_.size()), 0);
    const std::size_t mask = larger.size() - 1;
    for (std::uint32_t n = 0; n < used_; ++n) {
      std::size_t at = hash_of(n) & mask;
      while (larger[at] != 0) at = (at + 1) & mask;
      larger[at] = n + 1;
    }
    slots_ = std::move(larger);
  }

  std::size_t smallest_;
  std::vector<std::uint32_t> slots_{};
  std::uint32_t used_ = 0;
};

}  // namespace tarnwick::core
