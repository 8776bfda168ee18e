// Writes through a write batch: the rows each way of writing a document
// stores, and what the end of a batch does with a failure it cannot throw.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/store/store.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;

enum class Mode { kOneByOne, kBatchCounting, kBatchWithTermsWorkedOut };

// The documents every mode writes: replacements (also of a document written
// earlier in the same batch), passages without counts, a pair given twice
// for one passage, a pair for no passage, and a document without passages.
std::vector<DocumentInput> documents() {
  std::vector<DocumentInput> out;
  out.push_back(make_doc("/d/a.txt", "/d", {"alpha beta beta", "beta gamma"}));
  out.push_back(make_doc("/d/b.txt", "/d", {"gamma delta", "", "caf\xC3\xA9 alpha"}));
  out.push_back(make_doc("/d/a.txt", "/d", {"alpha again", "epsilon"}, "Renamed"));
  DocumentInput odd = make_doc("/d/odd.txt", "/d", {"p0", "p1", "p2"});
  odd.postings = {{0, {{"first", 1}}}, {0, {{"later", 2}}}, {2, {}}, {7, {{"beyond", 1}}}};
  out.push_back(odd);
  DocumentInput sparse = make_doc("/d/sparse.txt", "/d", {"s0", "s1 s1", "s2"});
  sparse.postings.erase(sparse.postings.begin() + 1);  // no counts for the middle passage
  out.push_back(sparse);
  out.push_back(make_doc("/d/empty.txt", "/d", {}));
  out.push_back(make_doc("/d/b.txt", "/d", {"delta only"}));
  return out;
}

void write_all(Store& s, Mode mode) {
  std::optional<Store::WriteBatch> batch;
  if (mode != Mode::kOneByOne) batch.emplace(s, std::chrono::hours(1));
  for (DocumentInput d : documents()) {
    if (mode == Mode::kBatchWithTermsWorkedOut) {
      d.terms = DocumentTerms::of(d.postings, d.chunks.size());
    }
    s.upsert_document(d);
  }
}

// Writing documents one by one, in a batch that counts their terms, and in a
// batch given their terms worked out beforehand store the same rows.
TEST(WriteModesTest, EveryWayOfWritingStoresTheSameRows) {
  TempDir dir;
  Store reference(dir / "one-by-one.sqlite3");
  write_all(reference, Mode::kOneByOne);
  const auto expected = stored_rows(reference);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(vocab(reference).at("later"), 1);
  EXPECT_EQ(vocab(reference).count("first"), 0u) << "the later pair for a passage wins";
  EXPECT_EQ(vocab(reference).count("beyond"), 0u);
  for (const Mode mode : {Mode::kBatchCounting, Mode::kBatchWithTermsWorkedOut}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Store s(dir / ("mode" + std::to_string(static_cast<int>(mode)) + ".sqlite3"));
    write_all(s, mode);
    // The timestamps differ; every stored value shown here does not.
    EXPECT_EQ(stored_rows(s), expected);
    expect_invariants(s);
  }
}

// The end of a batch cannot throw: when its last commit fails, the failure is
// kept on the Store, nothing of the transaction is committed, and the write
// lock is free for the next writer. The next batch starts without it.
TEST(WriteBatchEndTest, KeepsTheFailureOfItsLastCommit) {
  TempDir dir;
  Store store(dir / "library.sqlite3");
  store.upsert_document(make_doc("/d/kept.txt", "/d", {"kept words"}));
  EXPECT_FALSE(store.last_batch_failure()) << "no batch has ended";
  // A batch holds its postings back until it commits, so this fails there.
  exec(store,
       "CREATE TRIGGER fail_postings BEFORE INSERT ON postings "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  {
    Store::WriteBatch batch(store, std::chrono::hours(1));
    store.upsert_document(make_doc("/d/a.txt", "/d", {"alpha words"}));
  }
  const std::optional<Error> failure = store.last_batch_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::kDatabaseError);
  EXPECT_STREQ(failure->what(), "injected failure");
  EXPECT_TRUE(sqlite3_get_autocommit(StoreTestAccess::connection(store)));
  std::thread([&] {
    EXPECT_FALSE(store.document_by_path("/d/a.txt"));
    store.add_folder("/d");  // would wait for ever if the batch kept the lock
    EXPECT_EQ(store.last_batch_failure()->kind(), ErrorKind::kDatabaseError) << "any thread";
  }).join();
  EXPECT_EQ(vocab(store), (std::map<std::string, std::int64_t>{{"kept", 1}, {"words", 1}}));
  expect_invariants(store);

  exec(store, "DROP TRIGGER fail_postings");
  {
    Store::WriteBatch batch(store, std::chrono::hours(1));
    EXPECT_FALSE(store.last_batch_failure()) << "cleared when the next batch begins";
    store.upsert_document(make_doc("/d/a.txt", "/d", {"alpha words"}));
  }
  EXPECT_FALSE(store.last_batch_failure());
  EXPECT_TRUE(store.document_by_path("/d/a.txt"));
  expect_invariants(store);
}

}  // namespace
}  // namespace tarnwick::core
