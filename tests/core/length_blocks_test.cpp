// The passage lengths kept in blocks by id: kept exact through every write of
// this program (a batch, one-off writes, deletions, ids used again), marked out
// of date by another writer's change and built again when the library is next
// opened, and never trusted where they cannot hold the passages.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;

// Every passage's length by id as the blocks hold it (entries of -1 left out).
std::map<std::int64_t, std::int64_t> lengths_in_blocks(Store& s) {
  std::map<std::int64_t, std::int64_t> out;
  sqlite3* db = StoreTestAccess::connection(s);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(db, "SELECT block, lengths FROM chunk_length_blocks", -1, &st, nullptr),
      SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::int64_t block = sqlite3_column_int64(st, 0);
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    const int size = sqlite3_column_bytes(st, 1);
    EXPECT_EQ(size, 4096);
    for (int k = 0; k + 4 <= size; k += 4) {
      const auto value =
          static_cast<std::int32_t>(bytes[k] | (bytes[k + 1] << 8) | (bytes[k + 2] << 16) |
                                    (static_cast<std::uint32_t>(bytes[k + 3]) << 24));
      if (value != -1) out[block * 1024 + k / 4] = value;
    }
  }
  sqlite3_finalize(st);
  return out;
}

std::map<std::int64_t, std::int64_t> lengths_in_passages(Store& s) {
  std::map<std::int64_t, std::int64_t> out;
  for (const std::string& row : rows(s, "SELECT id, length FROM chunks")) {
    const auto bar = row.find('|');
    out[std::stoll(row.substr(0, bar))] = std::stoll(row.substr(bar + 1));
  }
  return out;
}

// Whether the stamp says the blocks are up to date with the passage totals.
std::string stamp_state(Store& s) {
  const std::string stamp = text_scalar(s, "SELECT v FROM meta WHERE k = 'length_blocks'");
  const std::string totals =
      text_scalar(s, "SELECT passages || ' ' || length FROM chunk_totals WHERE id = 0");
  if (stamp == totals) return "current";
  if (stamp == "unusable " + totals) return "unusable";
  return "out of date";
}

void expect_exact(Store& s) {
  EXPECT_EQ(stamp_state(s), "current");
  EXPECT_EQ(lengths_in_blocks(s), lengths_in_passages(s));
  // The lengths a query reads come from the blocks and match the passages.
  const std::vector<std::int32_t>* by_id = s.passage_lengths(1'000'000);
  ASSERT_NE(by_id, nullptr);
  for (const auto& [id, length] : lengths_in_passages(s)) {
    ASSERT_LT(static_cast<std::size_t>(id), by_id->size());
    EXPECT_EQ((*by_id)[static_cast<std::size_t>(id)], length) << id;
  }
}

class LengthBlocksTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db = dir / "library.sqlite3";
  std::unique_ptr<Store> store = std::make_unique<Store>(db);

  void SetUp() override { store->add_folder("/d"); }

  std::int64_t add(const std::string& name, const std::vector<std::string>& texts) {
    return store->upsert_document(make_doc("/d/" + name, "/d", texts));
  }
};

TEST_F(LengthBlocksTest, KeptExactThroughEveryWrite) {
  expect_exact(*store);  // a new library: no passage, no block
  {
    // A first scan's batch, its term index deferred.
    Store::WriteBatch batch(*store);
    ASSERT_TRUE(batch.defer_indexes());
    add("a.txt", {"alpha beta", "gamma delta epsilon"});
    add("b.txt", {"one two three four", "five"});
    batch.finish();
  }
  expect_exact(*store);
  // One-off writes: a new version of a document, a deletion, and the ids of
  // the last document used again by the next.
  add("a.txt", {"alpha beta gamma", "a much longer passage than before", "x"});
  expect_exact(*store);
  const std::int64_t last = add("c.txt", {"c1", "c2 c2"});
  store->delete_document(last);
  add("d.txt", {"d1 d1 d1", "d2", "d3 d3"});
  expect_exact(*store);
  EXPECT_EQ(store->remove_folder("/d"), 3);
  expect_exact(*store);
}

// Changes another writer makes without the blocks, and a library written
// before they existed: the blocks are no longer trusted until the library is
// opened again, which builds them anew.
TEST_F(LengthBlocksTest, AnotherWritersChangeIsMendedWhenTheLibraryIsOpened) {
  struct Case {
    const char* name;
    const char* sql;
    const char* after_reopening;
  };
  const Case cases[] = {
      {"a length changed", "UPDATE chunks SET length = length + 7 WHERE id = 1", "current"},
      {"a passage added",
       "INSERT INTO chunks(doc_id, ordinal, length, text) SELECT doc_id, 9, 3, 'x y z' FROM "
       "chunks LIMIT 1",
       "current"},
      {"a passage deleted", "DELETE FROM chunks WHERE id = 2", "current"},
      {"an earlier version's file",
       "DROP TABLE chunk_length_blocks; DELETE FROM meta WHERE k = 'length_blocks'", "current"},
      {"an id no table by id holds",
       "INSERT INTO chunks(id, doc_id, ordinal, length, text) SELECT -5, doc_id, 9, 3, 'x' FROM "
       "chunks LIMIT 1",
       "unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.reset();
    std::filesystem::remove(db);
    store = std::make_unique<Store>(db);
    store->add_folder("/d");
    add("a.txt", {"alpha beta", "gamma delta epsilon"});
    add("b.txt", {"one two three"});
    ASSERT_EQ(sqlite3_exec(StoreTestAccess::connection(*store), c.sql, nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(stamp_state(*store), "current");
    // A write of this program meanwhile leaves them untrusted.
    add("c.txt", {"c1 c2"});
    EXPECT_NE(stamp_state(*store), "current");

    store = std::make_unique<Store>(db);
    EXPECT_EQ(stamp_state(*store), c.after_reopening);
    if (std::string(c.after_reopening) == "current") {
      expect_exact(*store);
    } else {
      // Settled: opening again builds nothing, and lengths are looked up.
      const std::string stamp = text_scalar(*store, "SELECT v FROM meta WHERE k = 'length_blocks'");
      store = std::make_unique<Store>(db);
      EXPECT_EQ(text_scalar(*store, "SELECT v FROM meta WHERE k = 'length_blocks'"), stamp);
      EXPECT_EQ(store->passage_lengths(1'000'000), nullptr);
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
