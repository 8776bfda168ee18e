// Ranked search on a real library database with hand-made passages: the BM25
// figures, coverage, ties, the phrase bonus, the candidate cut, hydration of
// vanished passages, and the presentation helpers.

#include "core/search/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/search/bm25.h"
#include "core/search/presentation.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "search_internals.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// Adds one document whose passages are indexed with the real text rules, and
// returns its passage ids in order.
std::vector<std::int64_t> add(Store& store, const std::string& name,
                              const std::vector<std::string>& passages,
                              std::optional<int> page = std::nullopt) {
  DocumentInput d{.path = "/docs/" + name + ".txt",
                  .folder = "/docs",
                  .title = name,
                  .ext = ".txt",
                  .size = 10,
                  .mtime = 1.0,
                  .sha256 = "x"};
  for (std::size_t i = 0; i < passages.size(); ++i) {
    d.chunks.push_back(Chunk{passages[i], static_cast<int>(i), std::nullopt, page});
    TermCounts counts;
    for (const auto& t : tokenize(passages[i])) ++counts[t];
    d.postings.emplace_back(i, counts);
  }
  const auto doc_id = store.upsert_document(d);
  std::vector<std::int64_t> ids;
  for (const auto& row : store.chunks_of_document(doc_id)) ids.push_back(row.id);
  return ids;
}

double idf(double n, double df) { return std::log(1.0 + (n - df + 0.5) / (df + 0.5)); }
double term_score(double idf, double tf, double len, double avg) {
  const double norm = Bm25::kK1 * (1 - Bm25::kB + Bm25::kB * len / avg);
  return idf * (tf * (Bm25::kK1 + 1)) / (tf + norm);
}

class SearchTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir / "library.sqlite3"};
};

TEST_F(SearchTest, Bm25FollowsTheFormulaWithTheCoverageFactor) {
  // Lengths 18, 12, 11 and 4 code points: average 11.25.
  const auto a = add(store, "A", {"apple banana apple", "apple cherry", "grape melon"});
  add(store, "B", {"kiwi"});
  const double avg = (18 + 12 + 11 + 4) / 4.0;

  // "zebra" is in no passage: it still counts among the query's terms.
  auto hits = bm25(store, "apple zebra");
  ASSERT_EQ(hits.size(), 2u);
  const double apple = idf(4, 2);
  EXPECT_EQ(hits[0].chunk_id, a[0]);
  EXPECT_NEAR(hits[0].score, term_score(apple, 2, 18, avg) * 0.8, 1e-12);
  EXPECT_EQ(hits[1].chunk_id, a[1]);
  EXPECT_NEAR(hits[1].score, term_score(apple, 1, 12, avg) * 0.8, 1e-12);

  // Three unique terms, "apples" unknown to the index: coverage 2/3 and 1/3.
  hits = bm25(store, "Cherry apples? apple cherry");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, a[1]);
  EXPECT_NEAR(hits[0].score,
              (term_score(apple, 1, 12, avg) + term_score(idf(4, 1), 1, 12, avg)) * (0.6 + 0.8 / 3),
              1e-12);
  EXPECT_NEAR(hits[1].score, term_score(apple, 2, 18, avg) * (0.6 + 0.4 / 3), 1e-12)
      << "three unique terms: cherry, apples, apple";

  EXPECT_EQ(hits[0].title, "A");
  EXPECT_EQ(hits[0].path, "/docs/A.txt");
  EXPECT_EQ(hits[0].text, "apple cherry");
  EXPECT_EQ(hits[0].rank, 1);
  EXPECT_EQ(hits[1].rank, 2);
}

TEST_F(SearchTest, NothingToRankGivesNoHits) {
  EXPECT_TRUE(search(store, "apple").empty()) << "empty library";
  add(store, "A", {"apple pie is a dessert"});
  for (const char* q : {"", "is a the", "a b c", "zebra", "   "}) {
    EXPECT_TRUE(search(store, q).empty()) << q;
  }
}

TEST_F(SearchTest, EqualScoresKeepThePostingsOrder) {
  add(store, "A", {"tie break"});
  add(store, "B", {"tie bonus"});
  add(store, "C", {"other words"});
  std::vector<std::int64_t> postings_order;
  for (const auto& [id, tf] : store.postings_for("tie")) postings_order.push_back(id);
  ASSERT_EQ(postings_order.size(), 2u);
  const auto hits = search(store, "tie");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, hits[1].score);
  EXPECT_EQ(hits[0].chunk_id, postings_order[0]);
  EXPECT_EQ(hits[1].chunk_id, postings_order[1]);
}

TEST_F(SearchTest, PhraseBonusLiftsVerbatimMatchesOnly) {
  const auto a = add(store, "A", {"fee fee fee annual charges"});
  const auto b = add(store, "B", {"The Annual Fee is due in May"});
  add(store, "C", {"annual  fee with two spaces between"});
  add(store, "D", {"nothing here"});

  const auto lexical = bm25(store, "annual fee");
  ASSERT_EQ(lexical.size(), 3u);
  ASSERT_EQ(lexical[0].chunk_id, a[0]);
  const double top = lexical[0].score;
  std::map<std::int64_t, double> before;
  for (const auto& h : lexical) before[h.chunk_id] = h.score;

  const auto hits = search(store, "annual fee");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].chunk_id, b[0]);
  EXPECT_DOUBLE_EQ(hits[0].score, before[b[0]] + top * kPhraseBoost);
  for (const auto& h : hits) {
    if (h.chunk_id != b[0]) {
      EXPECT_EQ(h.score, before[h.chunk_id]) << h.text;
    }
  }
  EXPECT_EQ(hits[0].rank, 1);
  EXPECT_EQ(hits[2].rank, 3);

  // One word: no bonus at all.
  const auto one = search(store, "annual");
  const auto plain = bm25(store, "annual");
  ASSERT_EQ(one.size(), plain.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].score, plain[i].score);

  // The phrase bonus adds to a zero top score as if it were 1.0.
  std::vector<Hit> zero(2);
  zero[1].text = "the annual fee";
  detail::phrase_adjust(zero, "Annual Fee ");
  EXPECT_EQ(zero[0].score, 0.0);
  EXPECT_DOUBLE_EQ(zero[1].score, kPhraseBoost);
}

TEST_F(SearchTest, KeepsTwoHundredCandidatesAndReadsOnlyTheirTexts) {
  std::vector<std::string> passages;
  for (int i = 0; i < 260; ++i) passages.push_back("common word number " + std::to_string(i));
  add(store, "Many", passages);

  test::StatementLog log(store);
  const auto hits = bm25(store, "common");
  EXPECT_EQ(hits.size(), static_cast<std::size_t>(kCandidates));
  const auto texts = log.params_of(
      "SELECT id, doc_id, ordinal, heading, page, length, text FROM chunks WHERE id IN");
  EXPECT_EQ(std::accumulate(texts.begin(), texts.end(), 0), kCandidates);

  EXPECT_EQ(search(store, "common", 500).size(), static_cast<std::size_t>(kCandidates));
  EXPECT_EQ(search(store, "common", 7).size(), 7u);
  EXPECT_TRUE(search(store, "common", -3).empty());
  EXPECT_EQ(search(store, "number 17", 3).front().text, "common word number 17");
}

TEST_F(SearchTest, VanishedPassagesAreSkippedAndRanksRenumbered) {
  const auto a = add(store, "A", {"alpha alpha alpha", "alpha beta", "alpha gamma delta"});
  const auto b = add(store, "B", {"alpha omega"});
  const auto hits = bm25(store, "alpha");
  ASSERT_EQ(hits.size(), 4u);

  std::vector<std::pair<std::int64_t, double>> scored;
  for (const auto& h : hits) scored.emplace_back(h.chunk_id, h.score);
  scored.insert(scored.begin() + 1, {999999, 5.0});  // never existed
  // The passage's document vanished underneath it (a scan in another process).
  test::exec(store, "PRAGMA foreign_keys = OFF");
  test::exec(store, "DELETE FROM documents WHERE id = (SELECT doc_id FROM chunks WHERE id = " +
                        std::to_string(b[0]) + ")");
  test::exec(store, "PRAGMA foreign_keys = ON");
  const auto hydrated = detail::hydrate(store, scored);
  std::vector<int> ranks;
  for (const auto& h : hydrated) {
    ranks.push_back(h.rank);
    EXPECT_NE(h.chunk_id, b[0]);
  }
  EXPECT_EQ(hydrated.size(), 3u);
  EXPECT_EQ(ranks.front(), 1);
  EXPECT_EQ(ranks.size(), 3u);
  EXPECT_GT(ranks.back(), 3) << "skipped entries leave gaps";

  // A passage gone from the chunks table but still in the postings: search
  // ranks what is left without gaps.
  test::exec(store, "PRAGMA foreign_keys = OFF");
  test::exec(store, "DELETE FROM chunks WHERE id = " + std::to_string(a[1]));
  test::exec(store, "PRAGMA foreign_keys = ON");
  const auto after = search(store, "alpha");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].rank, 1);
  EXPECT_EQ(after[1].rank, 2);
}

// A search on the thread of an open write batch reads inside the batch's
// transaction, and the batch goes on writing and commits afterwards.
TEST_F(SearchTest, SearchesInsideAnOpenWriteBatch) {
  add(store, "A", {"apple banana"});
  {
    Store::WriteBatch batch(store);
    add(store, "B", {"apple cherry"});
    EXPECT_FALSE(search(store, "apple").empty());
    add(store, "C", {"apple grape"});
    batch.commit();
  }
  EXPECT_EQ(search(store, "apple").size(), 3u);
  // Outside a batch the search's own transaction is over: others can write.
  Store other(dir / "library.sqlite3");
  const auto doc = other.documents().front();
  EXPECT_NO_THROW(other.delete_document(doc.id));
  EXPECT_EQ(search(store, "apple").size(), 2u);
}

TEST(Snippet, WindowsAroundTheFirstQueryTerm) {
  const std::string long_text =
      std::string(100, 'a') + " the needle is here " + std::string(300, 'b');
  struct Case {
    std::string text;
    std::string query;
    int width;
    std::string expected;
  } cases[] = {
      // No term: the first `width` characters, "…" only when cut, nothing trimmed.
      {"Short **passage** text.", "zebra", 260, "Short passage text."},
      {"abcdefghij", "zebra", 4, "abcd\u2026"},
      // A match within width / 3 of the start: no leading "…".
      {"Intro needle and more words after it here", "needle", 30,
       "Intro needle and more words af\u2026"},
      // A window reaching the end: no trailing "…".
      {"one two three needle", "needle", 9, "\u2026ee needle"},
      // First term in query order that occurs, even when a later one occurs earlier.
      {"alpha beta gamma delta", "delta alpha", 8, "\u2026a delta"},
      // Found inside a longer word, matched through accents.
      {"xx Caf\u00E9s and more", "cafe", 9, "xx Caf\u00E9s\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snippet(c.text, c.query, c.width), c.expected) << c.text << " / " << c.query;
  }
  // Default width: the window starts 86 characters before the match.
  const std::string s = snippet(long_text, "needle");
  EXPECT_EQ(s.rfind("\u2026", 0), 0u);
  EXPECT_EQ(s.substr(3, 10), std::string(10, 'a'));
  EXPECT_EQ(s.find("the needle"), 3u + 82u);
}

TEST(GroupByDocument, BestDocumentFirstHitsInOrder) {
  auto make = [](std::int64_t doc, double score) {
    Hit h;
    h.doc_id = doc;
    h.score = score;
    h.title = "T" + std::to_string(doc);
    h.path = "/p" + std::to_string(doc);
    return h;
  };
  const auto groups =
      group_by_document({make(1, 3.0), make(2, 5.0), make(1, 2.0), make(3, 3.0), make(2, 1.0)});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].doc_id, 2);
  EXPECT_EQ(groups[0].score, 5.0);
  EXPECT_EQ(groups[0].hits.size(), 2u);
  EXPECT_EQ(groups[0].title, "T2");
  EXPECT_EQ(groups[1].doc_id, 1) << "equal best scores keep first appearance";
  EXPECT_EQ(groups[1].hits[1].score, 2.0);
  EXPECT_EQ(groups[2].doc_id, 3);
}

TEST(HighlightTerms, TokensWithoutRepeatsStopwordsKept) {
  EXPECT_EQ(highlight_terms("The cat, the Cat and a dog"),
            (std::vector<std::string>{"the", "cat", "and", "a", "dog"}));
}

}  // namespace
}  // namespace tarnwick::core
