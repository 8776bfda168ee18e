#include "mcp/presentation.h"

#include <gtest/gtest.h>

namespace tarnwick::mcp {
namespace {

TEST(QuotedQueryTest, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"zebra", "'zebra'"},
      {"don't", "\"don't\""},
      {"say \"don't\"", "'say \"don\\'t\"'"},
      {"a\\b", "'a\\\\b'"},
      {"line\nbreak\ttab\rcr", "'line\\nbreak\\ttab\\rcr'"},
      {"no\xC2\xA0"
       "break",
       "'no\\xa0break'"},                               // no-break space
      {"zero\xE2\x80\x8Bwidth", "'zero\\u200bwidth'"},  // format character
      {"\xF3\xA0\x80\x81tag", "'\\U000e0001tag'"},      // format beyond the BMP
      {"caf\xC3\xA9 \xE2\x80\xA2 \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xE2\x80\xA2 \xF0\x9F\x98\x80'"},
      {"\x01", "'\\x01'"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(quoted_query(query), want) << query;
}

// The status text as agents and the command-line tool show it: counts
// grouped from four digits on (the folder count never), the backend marked
// local, the embeddings line only with a model, the watch limit line only
// past the limit.
TEST(StatusTextTest, LinesFollowTheStatus) {
  const FolderList folders = {{"/a", true}, {"/b", false}};
  Json big = {{"folders", 1234},        {"documents", 1234},          {"passages", 1234567},
              {"skipped", 999},         {"answer_backend", "ollama"}, {"answer_is_local", true},
              {"embed_model", "nomic"}, {"embeddings", 12000}};
  core::WatchState over;
  over.mode = core::WatchMode::kWatching;
  over.unwatched = 1500;
  over.poll_seconds = 30;
  EXPECT_EQ(status_text(big, folders, over),
            "Tarnwick Documents 0.1.0\nFolders: 1234\n  /a\n  /b\nDocuments: 1,234\n"
            "Passages: 1,234,567\nSkipped: 999\nAnswering backend: ollama (local)\n"
            "Embeddings: 12,000 passages via nomic\n"
            "Watch limit reached: 1,500 folders are checked every 30 seconds instead");
  const Json plain = {{"answer_backend", "off"}, {"embed_model", ""}};
  EXPECT_EQ(status_text(plain, {}, core::WatchState{}),
            "Tarnwick Documents 0.1.0\nFolders: 0\nDocuments: 0\nPassages: 0\nSkipped: 0\n"
            "Answering backend: off");
}

// A hit's page or heading reaches both the text and the JSON; a missing one
// is null in the JSON.
TEST(HitsTest, TextAndJsonOfOneHit) {
  core::Hit paged;
  paged.rank = 1;
  paged.title = "Guide";
  paged.page = 3;
  paged.path = "/docs/guide.pdf";
  paged.text = "The harbour opens at dawn.";
  paged.score = 2.5;
  EXPECT_EQ(hits_text({paged}, "harbour"),
            "1 passages for 'harbour':\n\n1. Guide \xC2\xB7 p. 3\n   The harbour opens at dawn.\n"
            "   /docs/guide.pdf\n");
  const Json j = hits_json({paged}, "harbour");
  EXPECT_EQ(j.dump(),
            R"([{"rank":1,"title":"Guide","path":"/docs/guide.pdf","page":3,"heading":null,)"
            R"("locator":"Guide )"
            "\xC2\xB7"
            R"( p. 3","score":2.5,"snippet":"The harbour opens at dawn."}])");
  EXPECT_EQ(hits_text({}, "don't"), "No passages match \"don't\".");
}

}  // namespace
}  // namespace tarnwick::mcp
