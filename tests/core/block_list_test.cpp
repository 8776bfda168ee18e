// The block list that holds a write batch's rows: merged reading of sorted
// blocks gives the order of one sort of all rows, across block boundaries.

#include "core/base/block_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tarnwick::core {
namespace {

struct Row {
  std::int64_t id;
  std::uint32_t key;
  std::uint32_t value;
  bool operator==(const Row&) const = default;
};

bool by_key_then_id(const Row& a, const Row& b) {
  return a.key != b.key ? a.key < b.key : a.id < b.id;
}

TEST(BlockListTest, MergedBlocksReadAsOneSort) {
  constexpr std::size_t kBlock = BlockList<Row>::kBlockRows;
  std::mt19937 random(7);
  // Empty, within one block, exactly one block, and several with a partial last one.
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, kBlock, 3 * kBlock + 17}) {
    BlockList<Row> list;
    std::vector<Row> plain;
    for (std::size_t i = 0; i < n; ++i) {
      const Row row{static_cast<std::int64_t>(i), static_cast<std::uint32_t>(random() % 1000),
                    static_cast<std::uint32_t>(i)};
      list.push_back(row);
      plain.push_back(row);
    }
    ASSERT_EQ(list.size(), n);
    list.sort_blocks(by_key_then_id);
    std::sort(plain.begin(), plain.end(), by_key_then_id);
    auto merged = list.merged(by_key_then_id);
    std::vector<Row> read;
    for (std::size_t i = 0; i < n; ++i) read.push_back(merged.next());
    EXPECT_TRUE(read == plain) << n << " rows";
  }
}

// Sorting each block by key, then reading each key's rows block after block,
// gives one stable sort by key of the whole list.
TEST(BlockListTest, BlocksSortedByKeyReadAsOneStableSort) {
  constexpr std::size_t kBlock = BlockList<Row>::kBlockRows;
  std::mt19937 random(11);
  struct Case {
    std::size_t rows;
    std::uint32_t keys;
  };
  // Empty, within one block, exactly one block, several with a partial last
  // one, and keys that mostly hold no row.
  for (const Case c : {Case{0, 1}, Case{5, 3}, Case{kBlock, 1000}, Case{3 * kBlock + 17, 1000},
                       Case{2 * kBlock + 1, 5'000'000}}) {
    BlockList<Row> list;
    std::vector<Row> plain;
    for (std::size_t i = 0; i < c.rows; ++i) {
      const Row row{static_cast<std::int64_t>(i), static_cast<std::uint32_t>(random() % c.keys),
                    static_cast<std::uint32_t>(i)};
      list.push_back(row);
      plain.push_back(row);
    }
    const auto key = [](const Row& r) { return r.key; };
    list.sort_blocks_by_key(key, c.keys);
    std::stable_sort(plain.begin(), plain.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    auto in_order = list.in_key_order(key);
    std::vector<Row> read;
    for (std::size_t i = 0; i < c.rows; ++i) read.push_back(in_order.next());
    EXPECT_TRUE(read == plain) << c.rows << " rows, " << c.keys << " keys";
    // The list still holds its rows, block by block sorted.
    ASSERT_EQ(list.size(), c.rows);
    if (c.rows > kBlock) {
      EXPECT_LE(list[kBlock].key, list[kBlock + 1].key);
    }
  }
}

TEST(BlockListTest, TruncateKeepsTheFirstRowsAcrossBlocks) {
  constexpr std::size_t kBlock = BlockList<Row>::kBlockRows;
  BlockList<Row> list;
  for (std::size_t i = 0; i < 2 * kBlock + 3; ++i) {
    list.push_back({static_cast<std::int64_t>(i), 0, 0});
  }
  list.truncate(kBlock + 1);
  ASSERT_EQ(list.size(), kBlock + 1);
  EXPECT_EQ(list[kBlock].id, static_cast<std::int64_t>(kBlock));
  list.truncate(5 * kBlock);  // never grows
  EXPECT_EQ(list.size(), kBlock + 1);
  list.push_back({-1, 0, 0});  // goes on after the kept rows
  EXPECT_EQ(list[kBlock + 1].id, -1);
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back({9, 0, 0});
  EXPECT_EQ(list[0].id, 9);
}

}  // namespace
}  // namespace tarnwick::core
