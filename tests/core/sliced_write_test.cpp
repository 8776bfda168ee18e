// A document given to the store in slices: the rows it stores are those of
// the same document given whole, and a failure anywhere in its write leaves
// the version stored before it, with nothing of the new one.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/store/store.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;

enum class Mode { kOneByOne, kBatch, kFirstScanBatch };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kOneByOne:
      return "one by one";
    case Mode::kBatch:
      return "batch";
    case Mode::kFirstScanBatch:
      return "batch deferring the indexes";
  }
  return "";
}

// The large document's new version: terms shared between passages, a
// passage without counts, headings and pages.
DocumentInput big_document(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> texts = {"alpha beta beta", "beta gamma",     "delta caf\xC3\xA9",
                                    "alpha alpha",     "no counts here", "epsilon beta",
                                    "zeta eta theta",  "alpha omega",    "last passage alpha"};
  texts.insert(texts.end(), extra.begin(), extra.end());
  DocumentInput d = make_doc("/d/big.txt", "/d", texts, "Big");
  d.postings.erase(d.postings.begin() + 4);
  for (std::size_t i = 0; i < d.chunks.size(); ++i) {
    if (i % 3 == 1) d.chunks[i].heading = "Part " + std::to_string(i / 3);
    if (i >= 5) d.chunks[i].page = static_cast<int>(i);
  }
  return d;
}

// `whole` with its first `head` passages given whole and the rest handed over
// `per_slice` at a time; `fail_after` slices, the source throws instead.
DocumentInput sliced(const DocumentInput& whole, std::size_t head, std::size_t per_slice,
                     std::optional<std::size_t> fail_after = std::nullopt) {
  DocumentInput d = whole;
  d.chunks.assign(whole.chunks.begin(), whole.chunks.begin() + head);
  d.postings.clear();
  for (const auto& [i, counts] : whole.postings) {
    if (i < head) d.postings.emplace_back(i, counts);
  }
  d.more_passages = [whole, head, per_slice, fail_after](const WriteSlice& write) {
    std::size_t sent = 0;
    for (std::size_t first = head; first < whole.chunks.size(); first += per_slice) {
      if (fail_after && sent == *fail_after) throw Error(ErrorKind::kCancelled, "stopped");
      PassageSlice slice;
      const std::size_t end = std::min(first + per_slice, whole.chunks.size());
      slice.chunks.assign(whole.chunks.begin() + first, whole.chunks.begin() + end);
      for (const auto& [i, counts] : whole.postings) {
        if (i >= first && i < end) slice.postings.emplace_back(i - first, counts);
      }
      write(slice);
      ++sent;
    }
  };
  return d;
}

// Writes the documents of the test around `big` (nothing when absent): a
// document before, the large document's earlier version, one more whose
// postings a batch holds back, then `big`, then one after. Returns what
// writing `big` threw.
std::optional<Error> write_around(Store& s, Mode mode, const std::optional<DocumentInput>& big) {
  std::optional<Store::WriteBatch> batch;
  if (mode != Mode::kOneByOne) batch.emplace(s, std::chrono::hours(1));
  if (mode == Mode::kFirstScanBatch) EXPECT_TRUE(batch->defer_indexes());
  s.upsert_document(make_doc("/d/kept.txt", "/d", {"kept alpha words"}));
  s.upsert_document(make_doc("/d/big.txt", "/d", {"old alpha version", "old beta"}, "Old"));
  s.upsert_document(make_doc("/d/other.txt", "/d", {"other beta", "other gamma alpha"}));
  std::optional<Error> thrown;
  if (big) {
    try {
      s.upsert_document(*big);
    } catch (const Error& e) {
      thrown = e;
    }
  }
  s.upsert_document(make_doc("/d/after.txt", "/d", {"after alpha", "after delta"}));
  return thrown;
}

// However the document is cut into slices, and whether it is written alone,
// in a batch holding other documents' postings back (its earlier version's
// among them), or in a first scan's batch that appends postings, it stores
// exactly the rows of the document given whole.
TEST(SlicedWrite, StoresTheRowsOfTheWholeDocument) {
  TempDir dir;
  Store reference(dir / "reference.sqlite3");
  ASSERT_FALSE(write_around(reference, Mode::kOneByOne, big_document()));
  const auto expected = stored_rows(reference);
  ASSERT_EQ(scalar(reference, "SELECT chunk_count FROM documents WHERE path = '/d/big.txt'"), 9);

  struct Cut {
    std::size_t head;
    std::size_t per_slice;
  };
  const Cut cuts[] = {{0, 1}, {0, 4}, {2, 3}, {9, 2} /* no slice left */, {0, 100}};
  int n = 0;
  for (const Mode mode : {Mode::kOneByOne, Mode::kBatch, Mode::kFirstScanBatch}) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", head " + std::to_string(cut.head) +
                   ", slices of " + std::to_string(cut.per_slice));
      Store s(dir / ("s" + std::to_string(n++) + ".sqlite3"));
      ASSERT_FALSE(write_around(s, mode, sliced(big_document(), cut.head, cut.per_slice)));
      EXPECT_EQ(stored_rows(s), expected);
      expect_invariants(s);
    }
  }
}

// A failure in the middle of a sliced write (the slices' source stops, a
// passage or a slice's postings cannot be written, after earlier slices were
// written) undoes the whole new version: the earlier version stays as it
// was, the other documents of the batch are kept, and the batch goes on.
TEST(SlicedWrite, AFailureMidwayKeepsTheEarlierVersion) {
  TempDir dir;
  Store reference(dir / "reference.sqlite3");
  ASSERT_FALSE(write_around(reference, Mode::kOneByOne, std::nullopt));
  const auto expected = stored_rows(reference);

  struct Case {
    const char* what;
    std::optional<std::size_t> source_fails_after;
    const char* trigger;  // a fault injected into the database, if any
    ErrorKind error;
  };
  const Case cases[] = {
      {"the source stops after two slices", 2, nullptr, ErrorKind::kCancelled},
      {"a passage of the third slice fails", std::nullopt,
       "CREATE TRIGGER fault BEFORE INSERT ON chunks WHEN NEW.text = 'poison passage' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
       ErrorKind::kDatabaseError},
      {"the postings of the third slice fail", std::nullopt,
       "CREATE TRIGGER fault BEFORE INSERT ON postings WHEN NEW.term = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
       ErrorKind::kDatabaseError},
  };
  int n = 0;
  for (const Mode mode : {Mode::kOneByOne, Mode::kBatch, Mode::kFirstScanBatch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.what);
      Store s(dir / ("s" + std::to_string(n++) + ".sqlite3"));
      if (c.trigger) exec(s, c.trigger);
      // The tenth and eleventh passages come in the third and last slice.
      const DocumentInput big =
          sliced(big_document({"poison passage", "more words"}), 1, 4, c.source_fails_after);
      const std::optional<Error> thrown = write_around(s, mode, big);
      ASSERT_TRUE(thrown);
      EXPECT_EQ(thrown->kind(), c.error) << thrown->what();
      if (c.trigger) exec(s, "DROP TRIGGER fault");
      EXPECT_FALSE(s.last_batch_failure());
      EXPECT_EQ(stored_rows(s), expected);
      expect_invariants(s);
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
