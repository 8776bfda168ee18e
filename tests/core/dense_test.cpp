// Dense rerank on a real library database: the fusion figures, the decline
// threshold, degenerate vectors, ties, and the fall-back to the lexical
// ranking when anything in the rerank fails, with the reason reported.

#include <gtest/gtest.h>

#include "core/models/llm.h"
#include "core/search/search.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "search_internals.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::TempDir;

// Answers every request with one fixed vector; counts calls; can fail.
class FixedEmbedder : public TextEmbedder {
 public:
  explicit FixedEmbedder(Vector v, bool fail = false) : v_(std::move(v)), fail_(fail) {}
  std::vector<Vector> embed(const std::vector<std::string>& texts) const override {
    ++calls;
    last = texts;
    if (fail_) throw BackendError("HTTP 500: down");
    return {v_};
  }
  mutable int calls = 0;
  mutable std::vector<std::string> last;

 private:
  Vector v_;
  bool fail_;
};

class DenseTest : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir / "library.sqlite3"};
  std::vector<Hit> hits;  // ten candidates in lexical order c0..c9

  void SetUp() override {
    DocumentInput d{.path = "/docs/a.txt", .folder = "/docs", .title = "A", .ext = ".txt"};
    for (int i = 0; i < 10; ++i) {
      // Fewer repeats further down, so BM25 ranks them c0..c9.
      std::string text = "alpha";
      for (int k = 0; k < 10 - i; ++k) text += " alpha";
      text += " tail" + std::to_string(i);
      d.chunks.push_back(Chunk{text, i, std::nullopt, std::nullopt});
      TermCounts counts;
      for (const auto& t : tokenize(text)) ++counts[t];
      d.postings.emplace_back(i, counts);
    }
    const auto doc = store.upsert_document(d);
    for (const auto& row : store.chunks_of_document(doc)) {
      Hit h;
      h.chunk_id = row.id;
      h.doc_id = doc;
      h.text = row.text;
      h.score = 100.0 - static_cast<double>(hits.size());
      hits.push_back(h);
    }
  }

  void vectors(const std::vector<std::pair<int, Vector>>& rows, const std::string& model = "m") {
    std::vector<std::pair<std::int64_t, std::vector<double>>> out;
    for (const auto& [i, v] : rows) out.emplace_back(hits[i].chunk_id, v);
    store.store_embeddings(model, out);
  }

  std::vector<int> order(const std::vector<Hit>& ranked) const {
    std::vector<int> out;
    for (const auto& h : ranked) {
      for (int i = 0; i < 10; ++i) {
        if (hits[i].chunk_id == h.chunk_id) out.push_back(i);
      }
    }
    return out;
  }
};

TEST_F(DenseTest, FusionFiguresAndTheNewOrder) {
  // c0 has no vector; c1 points at the query, c2 half-way, c3 away from it.
  vectors({{1, {1, 0}}, {2, {1, 1}}, {3, {0, 1}}});
  FixedEmbedder embedder({1, 0});
  const auto ranked = detail::dense_rerank(store, "alpha", hits, embedder, "m");
  ASSERT_TRUE(ranked);
  EXPECT_EQ(embedder.calls, 1);
  EXPECT_EQ(embedder.last, std::vector<std::string>{"alpha"});
  EXPECT_EQ(order(*ranked), (std::vector<int>{1, 2, 3, 0, 4, 5, 6, 7, 8, 9}));
  EXPECT_NEAR((*ranked)[0].score, 1.0 / 62 + 1.0 / 61, 1e-15);
  EXPECT_NEAR((*ranked)[0].score, 0.032522, 1e-6);
  EXPECT_NEAR((*ranked)[3].score, 1.0 / 61, 1e-15);
  EXPECT_NEAR((*ranked)[3].score, 0.016393, 1e-6);
  EXPECT_NEAR((*ranked)[9].score, 1.0 / 70, 1e-15);
  EXPECT_EQ(hits[0].score, 100.0) << "the given hits are left alone";
}

TEST_F(DenseTest, FirstInBothRankingsScoresTwoOverSixtyOne) {
  vectors({{0, {1, 0}}, {1, {1, 1}}, {2, {0, 1}}});
  const auto ranked = detail::dense_rerank(store, "q", hits, FixedEmbedder({1, 0}), "m");
  ASSERT_TRUE(ranked);
  EXPECT_EQ(order(*ranked).front(), 0);
  EXPECT_NEAR(ranked->front().score, 2.0 / 61, 1e-15);
  EXPECT_NEAR(ranked->front().score, 0.032787, 1e-6);
}

TEST_F(DenseTest, DeclinesBelowTheVectorThreshold) {
  FixedEmbedder embedder({1, 0});
  // Two candidates: 3 vectors are needed, so it always declines.
  vectors({{0, {1, 0}}, {1, {0, 1}}});
  std::vector<Hit> two(hits.begin(), hits.begin() + 2);
  EXPECT_FALSE(detail::dense_rerank(store, "q", two, embedder, "m"));
  // Ten candidates, two vectors: declines; vectors of another model do not count.
  vectors({{5, {1, 1}}}, "other-model");
  EXPECT_FALSE(detail::dense_rerank(store, "q", hits, embedder, "m"));
  EXPECT_EQ(embedder.calls, 0) << "declining sends no embedding request";
  // Three vectors for ten candidates: it runs.
  vectors({{7, {1, 1}}});
  EXPECT_TRUE(detail::dense_rerank(store, "q", hits, embedder, "m"));

  // Sixteen candidates need four vectors (a quarter, rounded down).
  std::vector<Hit> sixteen = hits;
  for (int i = 0; i < 6; ++i) {
    sixteen.emplace_back();
    sixteen.back().chunk_id = 900000 + i;
  }
  EXPECT_FALSE(detail::dense_rerank(store, "q", sixteen, embedder, "m"));
  vectors({{9, {1, 1}}});
  EXPECT_TRUE(detail::dense_rerank(store, "q", sixteen, embedder, "m"));
}

TEST_F(DenseTest, EqualFusedScoresKeepTheLexicalOrder) {
  // Dense order c1, c0, c2: c0 and c1 both score 1/61 + 1/62.
  vectors({{0, {1, 1}}, {1, {1, 0}}, {2, {0, 1}}});
  const auto ranked = detail::dense_rerank(store, "q", hits, FixedEmbedder({1, 0}), "m");
  ASSERT_TRUE(ranked);
  EXPECT_EQ((*ranked)[0].score, (*ranked)[1].score);
  EXPECT_EQ(order(*ranked), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(DenseTest, DegenerateVectorsGiveZeroSimilarityWithoutError) {
  vectors({{4, {0, 0, 0}}, {5, {3, 4}}, {6, {1, 0, 1}}});
  // A zero query vector: every similarity is 0, the stored order decides.
  EXPECT_TRUE(detail::dense_rerank(store, "q", hits, FixedEmbedder({0, 0}), "m"));
  const auto ranked = detail::dense_rerank(store, "q", hits, FixedEmbedder({1, 0}), "m");
  ASSERT_TRUE(ranked);
  // c6 (cosine 0.707 over the common positions) beats c4 (zero vector).
  const auto o = order(*ranked);
  EXPECT_LT(std::find(o.begin(), o.end(), 6) - o.begin(),
            std::find(o.begin(), o.end(), 4) - o.begin());

  struct Case {
    Vector a;
    std::vector<float> b;
    double cosine;
  } cases[] = {
      {{1, 0}, {1, 0}, 1.0},
      {{1, 0}, {0, 1}, 0.0},
      {{0, 0}, {1, 1}, 0.0},
      {{1, 1}, {0, 0}, 0.0},
      {{1, 0}, {1, 0, 1}, 1.0 / std::sqrt(2.0)},  // common positions, whole norms
      {{1, 0, 1}, {1}, 1.0 / std::sqrt(2.0)},
      {{1, 2, 3}, {-1, -2, -3}, -1.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(detail::cosine(c.a, c.b), c.cosine, 1e-7);
}

TEST(Fuse, AddsReciprocalRanksOfBothRankings) {
  const auto f = detail::fuse({10, 20, 30}, {30, 40});
  EXPECT_EQ(f.size(), 4u);
  EXPECT_DOUBLE_EQ(f.at(10), 1.0 / 61);
  EXPECT_DOUBLE_EQ(f.at(30), 1.0 / 63 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(f.at(40), 1.0 / 62);
}

TEST_F(DenseTest, SearchKeepsTheLexicalRankingWhenTheRerankFails) {
  const auto lexical = search(store, "alpha", 10);
  ASSERT_EQ(lexical.size(), 10u);
  ASSERT_EQ(order(lexical), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  SearchReport report;

  // No vectors yet: the lexical ranking, and the report says why.
  FixedEmbedder early({1, 0});
  EXPECT_EQ(search(store, "alpha", 10, &early, "m", &report)[0].score, lexical[0].score);
  EXPECT_EQ(report.rerank, RerankOutcome::kTooFewVectors);

  vectors({{9, {1, 0}}, {8, {0.9, 0.1}}, {7, {0.5, 0.5}}});
  // Working embedder: fused scores, renumbered ranks.
  FixedEmbedder embedder({1, 0});
  const auto fused = search(store, "alpha", 10, &embedder, "m", &report);
  EXPECT_EQ(report.rerank, RerankOutcome::kReranked);
  EXPECT_EQ(report.failure, "");
  ASSERT_EQ(fused.size(), 10u);
  EXPECT_EQ(order(fused), (std::vector<int>{9, 8, 7, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_NEAR(fused[0].score, 1.0 / 70 + 1.0 / 61, 1e-15);
  EXPECT_NEAR(fused[3].score, 1.0 / 61, 1e-15) << "c0 keeps its lexical share";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fused[i].rank, i + 1);

  // No model name: no rerank at all.
  FixedEmbedder working({1, 0});
  EXPECT_EQ(search(store, "alpha", 10, &working, "", &report)[0].score, lexical[0].score);
  EXPECT_EQ(working.calls, 0);
  EXPECT_EQ(report.rerank, RerankOutcome::kNotAsked);

  // The embedding call fails: the lexical ranking, with BM25 scores.
  FixedEmbedder failing({1, 0}, true);
  auto hits_failing = search(store, "alpha", 10, &failing, "m", &report);
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(report.rerank, RerankOutcome::kFailed);
  EXPECT_EQ(report.failure, "BackendError: HTTP 500: down");
  ASSERT_EQ(hits_failing.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(hits_failing[i].score, lexical[i].score);

  // A damaged vector (length not a multiple of 4): the lexical ranking again.
  test::exec(store, "UPDATE embeddings SET vec = x'0102030405' WHERE chunk_id = " +
                        std::to_string(hits[8].chunk_id));
  FixedEmbedder after_damage({1, 0});
  const auto damaged = search(store, "alpha", 10, &after_damage, "m", &report);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(damaged[i].score, lexical[i].score);
  EXPECT_EQ(report.rerank, RerankOutcome::kFailed);
  EXPECT_FALSE(report.failure.empty());
}

}  // namespace
}  // namespace tarnwick::core
