/*
 * Tests the four library tools as an agent reaches them, through a Server built from the table of
 * LibraryTools: the exact tools/list line, the text each tool returns, how bad arguments turn into
 * tool failures, how search limits are converted, and the watch-limit line in the status. Each
 * test gets a fresh fixture with two short documents in a temporary folder. That folder is added
 * to a Library whose answering backend is off and whose dense retrieval is disabled. call reads
 * the first content text of a reply and failed reads its isError flag.
 */
#include "mcp/library_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/error.h"
#include "core/library/live_index.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using testing::TempDir;

// The reply to tools/list as agents have always received it, byte for byte.
constexpr const char* kToolsListLine =
    R"({"jsonrpc": "2.0", "id": "a", "result": {"tools": [{"name": "documents_ask",)"
    R"( "description": "Ask a question of the user's local document library and get an answer)"
    R"( with citations back to the exact passages. Everything is read from the local index;)"
    R"( nothing is fetched from the web.", "inputSchema": {"type": "object", "properties":)"
    R"( {"question": {"type": "string", "description": "The question to answer."}, "passages":)"
    R"( {"type": "integer", "description": "How many passages to read (3 to 20). Defaults to)"
    R"( the app setting."}}, "required": ["question"]}}, {"name": "documents_search",)"
    R"( "description": "Find passages in the user's local document library by keyword or)"
    R"( phrase. Returns the passage text with the document and page it came from. Use this)"
    R"( when you want the source material rather than a written answer.", "inputSchema":)"
    R"( {"type": "object", "properties": {"query": {"type": "string"}, "limit": {"type":)"
    R"( "integer", "description": "Max passages (default 10)."}}, "required": ["query"]}},)"
    R"( {"name": "documents_status", "description": "How much the library currently holds:)"
    R"( folders, documents, passages, skipped files, and which answering backend is active.",)"
    R"( "inputSchema": {"type": "object", "properties": {}}}, {"name": "documents_rescan",)"
    R"( "description": "Re-read the indexed folders and pick up anything added, changed, or)"
    R"( deleted since the last scan.", "inputSchema": {"type": "object", "properties": {}}}]}})"
    "\n";

// A library with two short documents and no model services.
class ToolsTest : public ::testing::Test {
 protected:
  // The folder is only added here, not scanned, so the status test still sees Documents: 0 until
  // its first rescan.
  void SetUp() override {
    docs.write("harbour.md",
               "# Harbour\n\nThe lighthouse keeper logs every ship that enters the harbour.\n");
    docs.write("mill.txt", "The miller grinds wheat into flour beside the river.\n");
    ASSERT_TRUE(library.add_folder(docs.path().string()));
  }

  // Does not look at isError, so a failing call still returns its message text;
  // MissingAndHostileArguments relies on this to read the out-of-range message.
  std::string call(const std::string& tool, const Json& args) {
    return server.call_tool(tool, args)["content"][0]["text"].get<std::string>();
  }
  bool failed(const std::string& tool, const Json& args) {
    return server.call_tool(tool, args).value("isError", false);
  }

  TempDir docs;
  TempDir data;
  // Members are built in declaration order, so data exists before its path is used here. Then
  // tools is built from library, and server from the table of tools.
  core::Library library{data / "library.sqlite3",
                        core::SettingsMap{{"answer_backend", "off"}, {"dense_enabled", false}}};
  LibraryTools tools{library};
  Server server{tools.table()};
};

// tools/list prints the four tools, their schemas' members in a fixed order.
TEST_F(ToolsTest, ToolsListTableShape) {
  // No jsonrpc member is sent, yet a reply still comes back and it echoes the string id.
  std::istringstream in(R"({"id": "a", "method": "tools/list"})");
  std::ostringstream out;
  serve(in, out, server);
  const Json reply = Json::parse(out.str());
  const Json& tools = reply["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "documents_ask");
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"type":"object","properties":{"question":{"type":"string","description":"The question to answer."},"passages":{"type":"integer","description":"How many passages to read (3 to 20). Defaults to the app setting."}},"required":["question"]})");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["query"].dump(), R"({"type":"string"})");
  EXPECT_EQ(tools[2]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[3]["name"], "documents_rescan");
  // items() walks the members of a tool in their stored order, so this checks that insertion order
  // is kept; a sorted order would put description first.
  std::vector<std::string> order;
  for (const auto& [k, v] : tools[1].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"name", "description", "inputSchema"}));
  // The whole line as agents receive it.
  EXPECT_EQ(out.str(), kToolsListLine);
}

TEST_F(ToolsTest, StatusRescanSearchAsk) {
  // The folder path sits on its own line, indented by two spaces under the count, and the backend
  // reads off as set by the fixture settings.
  EXPECT_EQ(call("documents_status", Json::object()),
            "Tarnwick Documents 0.1.0\nFolders: 1\n  " + library.folders()[0].first +
                "\nDocuments: 0\nPassages: 0\nSkipped: 0\nAnswering backend: off");
  // rfind(prefix, 0) == 0 is a starts-with test, so only the start of the line is fixed. The
  // second rescan finds nothing new and reports both files as checked.
  EXPECT_EQ(call("documents_rescan", Json::object()).rfind("2 added in ", 0), 0u);
  EXPECT_EQ(call("documents_rescan", Json::object()), "Up to date. 2 files checked.");

  // The spaces around the query are trimmed before it is echoed. The path of the hit follows on a
  // line indented by three spaces.
  const std::string found = call("documents_search", {{"query", "  lighthouse  "}});
  EXPECT_EQ(found.rfind("1 passages for 'lighthouse':\n\n1. ", 0), 0u) << found;
  EXPECT_EQ(found.back(), '\n');
  EXPECT_NE(found.find("\n   " + (docs / "harbour.md").string() + "\n"), std::string::npos);
  EXPECT_EQ(call("documents_search", {{"query", "zebra"}}), "No passages match 'zebra'.");
  // A line break in the query comes back as an escaped \n, which keeps the message on one line.
  EXPECT_EQ(call("documents_search", {{"query", "zeb\nra"}}), "No passages match 'zeb\\nra'.");

  // The sources are numbered from [1], each path is indented by four spaces, and the backend that
  // answered closes the text in parentheses.
  const std::string answer = call("documents_ask", {{"question", "What does the miller grind?"}});
  EXPECT_NE(answer.find("\n\nSources:\n[1] "), std::string::npos) << answer;
  EXPECT_NE(answer.find("\n    " + (docs / "mill.txt").string() + "\n\n(answered by: extractive)"),
            std::string::npos)
      << answer;
  // With no matching passage the answer is empty, which leaves three line feeds before the backend
  // line, and the backend is named empty.
  const std::string none = call("documents_ask", {{"question", "zebra quagga"}});
  EXPECT_NE(none.find("\n\n\n(answered by: empty)"), std::string::npos) << none;
}

TEST_F(ToolsTest, MissingAndHostileArguments) {
  // A missing question, a blank one and a null one all read as no question at all.
  EXPECT_EQ(call("documents_ask", Json::object()), "No question was supplied.");
  EXPECT_EQ(call("documents_ask", {{"question", " \n\t "}}), "No question was supplied.");
  EXPECT_EQ(call("documents_ask", {{"question", nullptr}}), "No question was supplied.");
  EXPECT_EQ(call("documents_search", {{"query", ""}}), "No query was supplied.");
  // A query or limit of the wrong JSON type is a tool failure. A numeric string for the limit is
  // accepted, as LimitConversions shows, so "ten" fails because it is not a number.
  for (const Json& bad : {Json{{"query", 5}}, Json{{"query", Json::array({"x"})}},
                          Json{{"query", "x"}, {"limit", "ten"}},
                          Json{{"query", "x"}, {"limit", Json::object()}}}) {
    EXPECT_TRUE(failed("documents_search", bad)) << bad.dump();
  }
  // passages is stricter than the search limit: 2.5 and "8" fail here, while search accepts 7.9
  // and " 4 ".
  for (const Json& bad : {Json{{"question", 5}}, Json{{"question", "x"}, {"passages", 2.5}},
                          Json{{"question", "x"}, {"passages", "8"}}}) {
    EXPECT_TRUE(failed("documents_ask", bad)) << bad.dump();
  }
  // A whole float past the range of a whole number once overflowed its conversion.
  for (const double huge : {2.7e117, 9223372036854775808.0, -9.3e18}) {
    const Json args = {{"question", "x"}, {"passages", huge}};
    EXPECT_TRUE(failed("documents_ask", args));
    EXPECT_EQ(call("documents_ask", args).rfind("ValueError: number out of range", 0), 0u)
        << call("documents_ask", args);
  }
  // Arguments that are an array fail for search, while status ignores arguments that are not an
  // object.
  EXPECT_TRUE(failed("documents_search", Json::array({"x"})));
  // The text is only searched for and matches nothing. It is quoted with double quotes because it
  // holds a single quote.
  EXPECT_EQ(call("documents_search", {{"query", "x'; DROP TABLE documents; --"}}),
            "No passages match \"x'; DROP TABLE documents; --\".");
  EXPECT_FALSE(failed("documents_status", Json("ignored")));
}

TEST_F(ToolsTest, LimitConversions) {
  // Sixty documents share the word common, which is more than the cap of 50, so each expected
  // count comes from the limit and not from the number of matches.
  for (int i = 0; i < 60; ++i) {
    docs.write("many/n" + std::to_string(i) + ".txt", "common word number " + std::to_string(i));
  }
  call("documents_rescan", Json::object());
  // A null limit or 0 falls back to 10, 500 is capped at 50, -3 is raised to 1, 7.9 is truncated
  // to 7, and a numeric string with spaces parses to 4.
  const std::pair<Json, int> cases[] = {
      {Json(nullptr), 10}, {Json(0), 10}, {Json(500), 50}, {Json(-3), 1},
      {Json(7.9), 7},      {Json(" 4 "), 4},
  };
  for (const auto& [limit, want] : cases) {
    Json args = {{"query", "common"}};
    if (!limit.is_null()) args["limit"] = limit;
    const std::string text = call("documents_search", args);
    EXPECT_EQ(text.rfind(std::to_string(want) + " passages for 'common':", 0), 0u) << limit.dump();
  }
}

// Past the system's watch limit the status says so, whichever process watches.
TEST_F(ToolsTest, StatusNamesTheWatchLimit) {
  // The root and these two empty folders make three folders; allowing one watch leaves two of them
  // unwatched.
  std::filesystem::create_directories(docs / "a");
  std::filesystem::create_directories(docs / "b");
  const std::string before = call("documents_status", Json::object());
  core::LiveIndex::Options options;
  options.max_watches = 1;
  core::LiveIndex live(library, {}, options);
  // Watches are set up by the LiveIndex on its own, so the test polls for up to 30 seconds and
  // stops as soon as two folders are unwatched.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (live.state().unwatched != 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(call("documents_status", Json::object()),
            before + "\nWatch limit reached: 2 folders are checked every 30 seconds instead");
  // Once the live index stops, the extra line goes away and the status is back to what it was
  // before the index started.
  live.stop();
  EXPECT_EQ(call("documents_status", Json::object()), before);
}

}  // namespace
}  // namespace tarnwick::mcp
