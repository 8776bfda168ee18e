// The ranking reads the index in a faster way than the plain one (the passage
// count kept between queries, postings read together with passage lengths),
// and search reads only the candidates that can still reach its hits. On a
// scanned library both ways must give the same hits, in the same order, with
// exactly the same scores, also after other connections change it.

#include <gtest/gtest.h>

#include <random>

#include "core/library.h"
#include "core/search.h"
#include "core/store.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;

const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

// Markdown notes with skewed word frequencies, so that scores often tie and
// passages differ in length; some notes repeat others word for word.
void write_notes(TempDir& dir, const std::string& folder, int count, unsigned seed) {
  static const std::vector<std::string> words = {
      "harbour", "lantern", "orchard", "pelican", "granite", "meadow", "compass", "thistle",
      "beacon",  "saffron", "tide",    "keeper",  "ledger",  "copper", "willow", "ember",
      "quarry",  "falcon",  "marsh",   "cinder",  "the",     "and",    "of",     "river"};
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(0.18);
  std::uniform_int_distribution<int> length(3, 120);
  for (int i = 0; i < count; ++i) {
    std::string text = "# Note " + std::to_string(i % 7) + "\n\n";
    const int sections = 1 + i % 3;
    for (int s = 0; s < sections; ++s) {
      if (s > 0) text += "\n## Part " + std::to_string(s) + "\n\n";
      const int n = length(rng);
      for (int w = 0; w < n; ++w) text += words[pick(rng) % words.size()] + " ";
      text += "\n";
    }
    dir.write(folder + "/n" + std::to_string(i) + ".md", text);
    if (i % 9 == 0) dir.write(folder + "/copy" + std::to_string(i) + ".md", text);
  }
}

void expect_same_ranking(Store& store, const std::string& query) {
  const auto fast = bm25(store, query, 100000);
  const auto plain = _bm25_plain(store, query, 100000);
  ASSERT_EQ(fast.size(), plain.size()) << query;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_EQ(fast[i].chunk_id, plain[i].chunk_id) << query << " at " << i;
    ASSERT_EQ(fast[i].score, plain[i].score) << query << " at " << i;  // bit for bit
    ASSERT_EQ(fast[i].rank, plain[i].rank) << query << " at " << i;
  }
}

// search without embedder, the straightforward way: every candidate read and
// adjusted, then sorted and cut.
std::vector<Hit> search_every_candidate(Store& store, const std::string& query, int limit) {
  auto hits = bm25(store, query, CANDIDATES);
  _phrase_adjust(hits, query);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<int>(i) + 1;
  return hits;
}

void expect_same_search(Store& store, const std::string& query) {
  for (const int limit : {1, 3, 10, 40, 250}) {
    const auto fast = search(store, query, limit);
    const auto plain = search_every_candidate(store, query, limit);
    ASSERT_EQ(fast.size(), plain.size()) << query << " limit " << limit;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(fast[i].chunk_id, plain[i].chunk_id) << query << " limit " << limit << " at " << i;
      ASSERT_EQ(fast[i].score, plain[i].score) << query << " limit " << limit << " at " << i;
      ASSERT_EQ(fast[i].rank, plain[i].rank);
      ASSERT_EQ(fast[i].text, plain[i].text);
      ASSERT_EQ(fast[i].path, plain[i].path);
    }
  }
}

const std::vector<std::string> kQueries = {
    "harbour",         "river",           "the",           "cinder falcon",
    "tide keeper",     "\"tide keeper\"", "of the river",  "willow ember quarry marsh",
    "unknownword",     "harbour unknownword", "",          "Note",
    "the harbour",     "\"the the\"",     "and of the",    "Part 1",
    "harbour lantern", "lantern harbour orchard",
};

TEST(SearchPaths, FastAndPlainReadsRankAlike) {
  TempDir dir, data;
  write_notes(dir, "docs", 150, 7);
  Library lib{data / "library.sqlite3", kOffline};
  ASSERT_TRUE(lib.add_folder((dir / "docs").string()));
  ASSERT_TRUE(lib.scan(nullptr).errors.empty());
  Store& store = lib.store();
  for (int round = 0; round < 2; ++round) {  // the second round reads a kept count
    for (const auto& q : kQueries) expect_same_ranking(store, q);
  }
  for (const auto& q : kQueries) expect_same_search(store, q);

  // Another connection (another process, or another thread) changes the
  // library: the kept passage count must not outlive the change.
  {
    Store other(data / "library.sqlite3");
    const auto doc = other.documents().front();
    other.delete_document(doc.id);
  }
  for (const auto& q : kQueries) expect_same_ranking(store, q);
  write_notes(dir, "docs", 40, 11);  // rewrites some notes, so this connection writes
  ASSERT_TRUE(lib.scan(nullptr).errors.empty());
  for (const auto& q : kQueries) expect_same_ranking(store, q);
  // The kept count is the one counted afresh.
  EXPECT_EQ(store.corpus_stats(), store._count_passages());
  for (const auto& q : kQueries) expect_same_search(store, q);

  // Passages gone from the chunks table but still in the postings (among them
  // the best candidates): both ways skip them alike.
  const auto best = bm25(store, "harbour lantern", 12);
  ASSERT_GE(best.size(), 12u);
  test::exec(store, "PRAGMA foreign_keys = OFF");
  for (std::size_t i = 0; i < best.size(); i += 2) {
    test::exec(store, "DELETE FROM chunks WHERE id = " + std::to_string(best[i].chunk_id));
  }
  test::exec(store, "PRAGMA foreign_keys = ON");
  for (const auto& q : kQueries) expect_same_search(store, q);
}

}  // namespace
}  // namespace tarnwick::core
