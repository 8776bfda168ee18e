// Whole-program tests of the launcher: the real executable, started as a user
// or an agent client would start it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "shell/log.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::ProcessOptions;
using testing::read_file;
using testing::run_process;
using testing::TempDir;

// Builds the options for running the real executable in a throwaway home: HOME points at the
// temporary folder, Qt draws offscreen so no display is needed, the session bus is disabled so
// nothing reaches a desktop bus, and a 30 s timeout stops a hung run.
ProcessOptions with_home(const TempDir& home, std::string input = "") {
  ProcessOptions o;
  o.env["HOME"] = home.path().string();
  o.env["QT_QPA_PLATFORM"] = "offscreen";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  o.input = std::move(input);
  o.timeout = std::chrono::seconds(30);
  return o;
}

TEST(LauncherTest, AgentServerAnswersOverPipes) {
  TempDir home;
  // The input mixes a request, a notification with no id, an unparseable line, and requests with
  // numeric and string ids; only the four lines carrying an id should get a reply.
  const std::string input =
      "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {}}\n"
      "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n"
      "garbage\n"
      "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/list\"}\n"
      "{\"jsonrpc\": \"2.0\", \"id\": \"p\", \"method\": \"ping\"}\n"
      "{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"prompts/list\"}\n";
  // "--mcp" is placed between other arguments, so the launcher has to find it anywhere on the
  // command line, not just first.
  const auto r = run_process(built_program("tarnwick-documents"), {"first", "--mcp", "last"},
                             with_home(home, input));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits stdout at each newline; any text after the last newline is dropped, so every reply must
  // end its line to be counted.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start));
  }
  // Four replies for six input lines: the notification and the garbage line produce nothing on
  // stdout.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0],
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", )"
            R"("capabilities": {"tools": {}}, "serverInfo": {"name": "tarnwick-documents", )"
            R"("version": "0.1.0"}}})");
  // Only the start of the tools reply is pinned, which fixes documents_ask as the first tool
  // listed.
  EXPECT_EQ(lines[1].rfind(R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": [{"name": "documents_ask", )", 0), 0u);
  // A string id is echoed back as a string, not turned into a number.
  EXPECT_EQ(lines[2], R"({"jsonrpc": "2.0", "id": "p", "result": {}})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "Method not found: prompts/list"}})");
  // The agent server never takes the window's lock and never writes the log.
  EXPECT_FALSE(std::filesystem::exists(home / ".config/tarnwick-documents/app.lock"));
  EXPECT_FALSE(std::filesystem::exists(home / ".config/tarnwick-documents/debug.log"));
}

TEST(LauncherTest, WindowStartsAndLogs) {
  TempDir home;
  auto options = with_home(home);
  options.timeout = std::chrono::seconds(4);  // the window stays open until killed
  // Each argument is a near miss of --mcp (wrong case, one dash, an attached value), so none
  // selects the agent server and the window starts.
  const auto r = run_process(built_program("tarnwick-documents"), {"--MCP", "-mcp", "--mcp=1"},
                             options);
  EXPECT_TRUE(r.timed_out) << r.err;
  const std::string log = read_file(home / ".config/tarnwick-documents/debug.log");
  EXPECT_NE(log.find("] [App] Tarnwick Documents 0.1.0 starting\n"), std::string::npos) << log;
}

TEST(LauncherTest, SecondWindowRefusedWhileAgentServersRun) {
  // This test process holds the lock, as a running window would.
  ASSERT_TRUE(shell::single_instance::acquire());
  TempDir unused;
  ProcessOptions o = with_home(unused);
  // HOME is set back to this process's own home so the child resolves the same lock path the test
  // holds; the temporary folder goes unused.
  o.env["HOME"] = getenv("HOME");
  const auto r = run_process(built_program("tarnwick-documents"), {}, o);
  // The refused window exits at once with status 0 rather than staying open, and says why in the
  // log.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(read_file(shell::log_path()).find("] [App] another instance holds the lock; exiting\n"),
            std::string::npos);
  // This request has no "jsonrpc" field, yet the reply carries it, and the agent server answers
  // although the lock is held.
  o.input = "{\"id\": 1, \"method\": \"ping\"}\n";
  const auto agent = run_process(built_program("tarnwick-documents"), {"--mcp"}, o);
  EXPECT_EQ(agent.out, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n");
}

TEST(LauncherTest, UnwritableSupportDirRefusesWindow) {
  TempDir home;
  // With .config a plain file, the support folder cannot be created; the launcher must still exit
  // with 0 promptly instead of opening a window.
  home.write(".config", "a file where the folder should be");
  const auto r = run_process(built_program("tarnwick-documents"), {}, with_home(home));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace tarnwick
