// The query side of the library and the embedding pass, against a scripted
// model server.

#include <gtest/gtest.h>

#include <atomic>

#include "core/library/library.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;
using testing::SeenRequest;
using testing::TempDir;

class QueriesTest : public ::testing::Test {
 protected:
  // The embedding model is named without a tag, while the server lists it as
  // "nomic-embed-text:latest", and the backfills below still find it.
  void SetUp() override {
    server.set_models({"nomic-embed-text:latest", "llama3.1:8b"});
    settings = {{"ollama_url", server.url()}, {"answer_backend", "ollama"},
                {"dense_enabled", true},      {"embed_model", "nomic-embed-text"},
                {"passages", 8}};
    lib.update_config(settings);
  }

  // `n` one-passage documents that all mention the harbour.
  void index_documents(int n) {
    // The scan runs with embeddings and answers turned off, so it sends nothing to the server and
    // leaves every passage without a vector for backfill_embeddings to fill. The fixture settings
    // are restored afterwards.
    for (int i = 0; i < n; ++i) {
      docs.write("d" + std::to_string(i) + ".txt",
                 "The harbour master counts ship number " + std::to_string(i) + ".");
    }
    ASSERT_TRUE(lib.add_folder(docs.path().string()));
    lib.update_config(SettingsMap{{"dense_enabled", false}, {"answer_backend", "off"}});
    ASSERT_EQ(lib.scan().added, n);
    lib.update_config(settings);
  }

  FakeModelServer server;
  TempDir docs;
  TempDir data;
  SettingsMap settings;
  Library lib{data / "library.sqlite3"};
};

TEST_F(QueriesTest, BackfillInBatchesWithReports) {
  // Seventy passages go out in batches of 32, with one report per batch carrying the running
  // count: 32, 64, then 70, against a total of 70.
  index_documents(70);
  std::vector<Progress> reports;
  EXPECT_EQ(lib.backfill_embeddings([&](const Progress& p) { reports.push_back(p); }), 70);
  ASSERT_EQ(reports.size(), 3u);
  const std::int64_t currents[] = {32, 64, 70};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].phase, ScanPhase::kEmbedding);
    EXPECT_EQ(reports[i].current, currents[i]);
    EXPECT_EQ(reports[i].total, 70);
  }
  EXPECT_EQ(reports[2].message, "Understanding passages (70/70)");
  EXPECT_EQ(lib.store().embedding_count("nomic-embed-text"), 70);

  // Only the passages still lacking a vector are sent next time.
  docs.write("late.txt", "A late harbour note.");
  lib.scan();
  reports.clear();
  // After one new document, only that passage is sent. The report's current count is 1, while its
  // total counts all 71 passages.
  EXPECT_EQ(lib.backfill_embeddings([&](const Progress& p) { reports.push_back(p); }), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].current, 1);
  EXPECT_EQ(reports[0].total, 71);

  const auto status = lib.status();
  EXPECT_EQ(status["answer_backend"], "ollama");
  EXPECT_EQ(status["answer_is_local"], true);
  EXPECT_EQ(status["embeddings"], 71);
  EXPECT_EQ(status["embed_model"], "nomic-embed-text");
}

TEST_F(QueriesTest, FailingSecondBatchAndCancelLeftSet) {
  index_documents(40);
  std::atomic<int> calls{0};
  // Every other request gets the same three-number vector for each input.
  server.set("/api/embed", [&](const SeenRequest& r) {
    // Batches of 32 go out as two requests of 16; the third request fails.
    if (++calls >= 3) return FakeReply{.status = 500, .body = "boom"};
    const auto body = nlohmann::json::parse(r.body);
    nlohmann::json vectors = nlohmann::json::array();
    for (std::size_t i = 0; i < body["input"].size(); ++i) vectors.push_back({0.1, 0.2, 0.3});
    return FakeReply{.body = nlohmann::json{{"embeddings", vectors}}.dump()};
  });
  int reports = 0;
  // With 40 passages the first batch of 32 takes requests one and two and is stored. Request three
  // opens the second batch and fails, so the pass stops at 32 vectors and one report.
  EXPECT_EQ(lib.backfill_embeddings([&](const Progress&) { ++reports; }), 32);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(lib.store().embedding_count("nomic-embed-text"), 32);
  // The failure that ended the pass is kept; the next pass starts clean.
  EXPECT_NE(lib.embedding_failure().find("HTTP 500"), std::string::npos)
      << lib.embedding_failure();

  // Cancelling before the pass makes it send nothing and return 0, yet the failure kept from the
  // last pass is still cleared.
  lib.cancel();
  EXPECT_EQ(lib.backfill_embeddings(), 0);
  EXPECT_EQ(lib.embedding_failure(), "");
}

TEST_F(QueriesTest, NoEmbedderMeansLexicalOnly) {
  index_documents(3);
  // These settings cover four ways to have no embedder: dense search off, an empty model name, a
  // model the server does not list, and an address nobody answers. Each gives no vectors and no
  // report, while word search still finds all three documents and the status shows no model.
  for (const SettingsMap& s :
       {SettingsMap{{"dense_enabled", false}, {"ollama_url", server.url()}},
        SettingsMap{{"embed_model", ""}, {"ollama_url", server.url()}},
        SettingsMap{{"embed_model", "not-installed"}, {"ollama_url", server.url()}},
        SettingsMap{{"ollama_url", "http://127.0.0.1:9"}}}) {
    lib.update_config(s);
    int reports = 0;
    EXPECT_EQ(lib.backfill_embeddings([&](const Progress&) { ++reports; }), 0) << s.dump();
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(lib.search("harbour").size(), 3u);
    const auto status = lib.status();
    EXPECT_EQ(status["embeddings"], 0);
    EXPECT_EQ(status["embed_model"], "");
  }
}

// The number of numbered passages the model was shown in the last chat request.
int passages_shown(const FakeModelServer& server) {
  // The newest chat request is found by walking backwards. Each "\n[" in its last message counts
  // as one numbered passage, plus one if the prompt itself starts with "[". The result is -1 when
  // no chat request was seen.
  const auto requests = server.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->path != "/api/chat") continue;
    const auto body = nlohmann::json::parse(it->body);
    const std::string prompt = body["messages"].back()["content"];
    int n = 0;
    for (std::size_t pos = 0; (pos = prompt.find("\n[", pos)) != std::string::npos; ++pos) ++n;
    return n + (prompt.rfind("[", 0) == 0 ? 1 : 0);
  }
  return -1;
}

TEST_F(QueriesTest, AskPassageCounts) {
  index_documents(40);
  server.set_chat("The harbour master counts ships [1].");
  SettingsMap s = settings;
  s["dense_enabled"] = false;
  s["passages"] = 5;
  lib.update_config(s);
  // The passages setting is 5. Passing no count or 0 uses it, and 30 overrides it; all 40
  // documents match, so 30 can be shown. The scripted reply cites [1], hence one citation.
  for (const auto& [given, shown] :
       std::vector<std::pair<std::optional<std::int64_t>, int>>{{std::nullopt, 5}, {0, 5}, {30, 30}}) {
    const Answer a = lib.ask("What does the harbour master count?", given);
    EXPECT_EQ(a.backend, "ollama");
    EXPECT_EQ(passages_shown(server), shown);
    ASSERT_EQ(a.citations.size(), 1u);
  }
  // With no model reachable the answer is quoted.
  s["ollama_url"] = "http://127.0.0.1:9";
  lib.update_config(s);
  // An unreachable model gives a quoted "extractive" answer, and a question that matches no words
  // gives "empty".
  EXPECT_EQ(lib.ask("What does the harbour master count?").backend, "extractive");
  EXPECT_EQ(lib.ask("zebra quagga").backend, "empty");
  // A non-numeric passages setting makes ask throw when no count is given, but an explicit count
  // never reads it.
  s["passages"] = "many";
  lib.update_config(s);
  EXPECT_THROW(lib.ask("harbour"), Error);
  EXPECT_NO_THROW(lib.ask("harbour", 3));
}

TEST_F(QueriesTest, SkippedDocumentsByTitle) {
  // Both .docx files fail to open as zip archives and are listed as skipped, in title order, while
  // the readable text file is not listed.
  EXPECT_TRUE(lib.skipped_documents().empty());
  docs.write("zeta.docx", "not a zip");
  docs.write("alpha.docx", "not a zip");
  docs.write("fine.txt", "readable");
  ASSERT_TRUE(lib.add_folder(docs.path().string()));
  lib.update_config(SettingsMap{{"dense_enabled", false}});
  lib.scan();
  const auto skipped = lib.skipped_documents();
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_LE(skipped[0].title, skipped[1].title);
  EXPECT_EQ(skipped[0].status, "skipped");
}

}  // namespace
}  // namespace tarnwick::core
