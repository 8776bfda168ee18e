// The agent server as a client starts it: a child process over pipes, on a
// small real library, with a scripted model server for answers and embeddings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_model_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::FakeModelServer;
using testing::ProcessOptions;
using testing::run_process;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// One newline-terminated JSON-RPC tools/call request per line; the test writes all five to the
// server's stdin at once.
std::string call(int id, const std::string& tool, const Json& args) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}};
  return msg.dump() + "\n";
}

TEST(AgentEndToEndTest, RescanAskSearchWithModelServer) {
  FakeModelServer models;
  models.set_models({"nomic-embed-text:latest", "llama3.1:8b"});
  models.set_chat("Every ship is logged by the keeper \xE2\x80\x94 at dawn [1].");
  TempDir home;
  home.write(".config/tarnwick-documents/settings.json",
             Json{{"ollama_url", models.url()}}.dump());
  home.write("docs/harbour.md", "# Harbour\n\nThe lighthouse keeper logs every ship at dawn.\n");
  home.write("docs/broken.pdf", "%PDF-1.4 truncated");

  ProcessOptions o;
  o.env["HOME"] = home.path().string();
  // Points the session bus at an address that cannot be reached, so the child processes find no
  // D-Bus session.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  // Register the folder the way a headless user would.
  const auto add = run_process(built_program("tarnwick-cli"), {"add", (home / "docs").string()}, o);
  ASSERT_EQ(add.exit_code, 0) << add.err;

  // Expected replies: the rescan adds harbour.md and skips the truncated PDF; search passes limit
  // as a string; request 5 passes an object as the query.
  o.input = call(1, "documents_rescan", Json::object()) +
            call(2, "documents_ask", {{"question", "Who logs the ships?"}}) +
            call(3, "documents_search", {{"query", "lighthouse"}, {"limit", "2"}}) +
            call(4, "documents_status", Json::object()) +
            call(5, "documents_search", {{"query", Json::object()}});
  const auto r = run_process(built_program("tarnwick-documents"), {"--mcp"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> replies;
  std::size_t start = 0;
  // Splits stdout into lines and parses each one as a reply; trailing text without a final newline
  // is not parsed.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    replies.push_back(Json::parse(r.out.substr(start, nl - start)));
  }
  ASSERT_EQ(replies.size(), 5u) << r.out;
  const auto text = [&](int i) { return replies[i]["result"]["content"][0]["text"].get<std::string>(); };
  // One document is added and the truncated PDF is skipped.
  EXPECT_EQ(text(0).rfind("1 added, 1 skipped in ", 0), 0u) << text(0);
  EXPECT_GE(models.count("/api/embed"), 1);  // the embedding pass ran after the scan
  // The expected answer is the scripted chat text as rewritten by the server, followed by a
  // Sources block that names the document and its full path, and the backend that answered.
  EXPECT_EQ(text(1),
            "Every ship is logged by the keeper, at dawn [1].\n\nSources:\n[1] Harbour \xC2\xB7 Harbour\n    " +
                (home / "docs/harbour.md").string() + "\n\n(answered by: ollama)");
  // Only one document was indexed, so at most one passage can match even though the limit is 2.
  EXPECT_EQ(text(2).rfind("1 passages for 'lighthouse':\n\n1. Harbour", 0), 0u) << text(2);
  EXPECT_NE(text(3).find("Skipped: 1\nAnswering backend: ollama (local)\nEmbeddings: 1 passages via "
                         "nomic-embed-text"),
            std::string::npos)
      << text(3);
  // An object where a query string belongs is returned as a tool error, not as a failed process.
  EXPECT_EQ(replies[4]["result"]["isError"], true);
  EXPECT_EQ(r.out.find_first_of("\x80\xFF"), std::string::npos);  // ASCII only
}

}  // namespace
}  // namespace tarnwick
