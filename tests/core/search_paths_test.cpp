// The ranking reads the index in a faster way than the plain one (the passage
// count kept between queries, postings read together with passage lengths),
// and search reads only the candidates that can still reach its hits. On a
// scanned library both ways must give the same hits, in the same order, with
// exactly the same scores, also after other connections change it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/library/library.h"
#include "core/search/search.h"
#include "core/store/store.h"
#include "ranking_reference.h"
#include "search_internals.h"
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

// Every limit: a short one lets the fast way stop reading common terms in
// full and look them up in the passages that can still rank.
void expect_same_ranking(Store& store, const std::string& query) {
  for (const int limit : {1, 4, 10, 30, 100, 150, 200, 100000}) {
    const auto fast = bm25(store, query, limit);
    const auto plain = testing::reference_bm25(store, query, limit);
    ASSERT_EQ(fast.size(), plain.size()) << query << " limit " << limit;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(fast[i].chunk_id, plain[i].chunk_id) << query << " limit " << limit << " at " << i;
      ASSERT_EQ(fast[i].score, plain[i].score) << query << " limit " << limit << " at " << i;  // bit for bit
      ASSERT_EQ(fast[i].rank, plain[i].rank) << query << " limit " << limit << " at " << i;
    }
  }
}

// search without embedder, the straightforward way: every candidate read and
// adjusted, then sorted and cut.
std::vector<Hit> search_every_candidate(Store& store, const std::string& query, int limit) {
  auto hits = bm25(store, query, kCandidates);
  detail::phrase_adjust(hits, query);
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
  EXPECT_EQ(store.corpus_stats(), store.count_passages());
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

  // Frequencies gone stale above the passage count make an idf negative: a
  // term can then lower a score, and both ways still rank alike.
  test::exec(store, "UPDATE vocab SET df = 1000000 WHERE term = 'harbour'");
  for (const auto& q : kQueries) expect_same_ranking(store, q);
}

// A common term beside a rare one: the fast way reads the rare one and looks
// the common one up in the passages that can rank (unless passages holding
// only unread terms could rank too), and still ranks exactly as
// reading everything does, with copies of passages tying on every score.
TEST(SearchPaths, CommonTermsAreLookedUpOnlyWhereTheyCanRank) {
  TempDir data;
  Store store(data / "library.sqlite3");
  std::mt19937 rng(5);
  const std::vector<std::string> filler = {"stone", "reed", "moss", "fern", "slate"};
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    std::string t;
    auto add = [&](const std::string& word, int least, int most) {
      for (int k = 0, n = least + static_cast<int>(rng() % (most - least + 1)); k < n; ++k) t += word + " ";
    };
    auto add_filler = [&](int least, int most) {
      for (int k = 0, n = least + static_cast<int>(rng() % (most - least + 1)); k < n; ++k) {
        t += filler[rng() % filler.size()] + " ";
      }
    };
    if (i % 20 == 0) {  // the rare term, mostly in long passages
      add("rare", 1, 1);
      add_filler(60, 90);
    } else if (i % 23 == 1) {  // short passages repeating a term: near the most a part can be
      add("middle", 12, 21);
    } else {
      if (i % 5 != 0) add("common", 1, 3);
      if (i % 12 < 7) add("middle", 1, 1);
      if (i % 37 == 3) add("rare", 1, 3);
      add_filler(0, 40);
    }
    texts.push_back(t);
  }
  for (int d = 0; d < 30; ++d) {  // every third document a copy of the first
    std::vector<std::string> own = texts;
    if (d % 3 != 0) std::shuffle(own.begin(), own.end(), rng);
    store.upsert_document(test::make_doc("/d/" + std::to_string(d) + ".txt", "/d", own));
  }
  for (int round = 0; round < 3; ++round) {  // later rounds read the kept passage lengths
    for (const std::string q : {"rare common", "common rare middle", "middle common", "\"rare common\"",
                                "common", "rare slate", "rare middle", "middle rare slate",
                                "stone reed moss fern"}) {
      expect_same_ranking(store, q);
      expect_same_search(store, q);
    }
  }
  bm25(store, "rare common", 10);
  const detail::RankStats stats = detail::last_rank_stats();
  EXPECT_EQ(stats.terms_read_in_full, 1u);
  EXPECT_GT(stats.passages_looked_up, 0u);
  EXPECT_LT(stats.passages_looked_up, 3000u / 8);
}

}  // namespace
}  // namespace tarnwick::core
