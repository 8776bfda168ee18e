// The agent server as a separate process under faults and load: killed in the
// middle of a scan, a database held by another process, ten thousand requests
// in one session, and the OpenRouter key kept out of everything it writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/library/library.h"
#include "core/library/live_index.h"
#include "core/store_support.h"
#include "shell/config.h"
#include "shell/credential_store.h"
#include "shell/paths.h"
#include "support/child.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::Child;
using testing::read_file;
using testing::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// The support directory a program started with HOME=`home` uses.
fs::path support_dir_for(const fs::path& home) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  fs::path dir = shell::resolve_support_dir();
  ::setenv("HOME", saved.c_str(), 1);
  return dir;
}

std::string request(int id, const std::string& method, const Json& params = Json::object()) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return m.dump() + "\n";
}

std::string tool_call(int id, const std::string& tool, const Json& arguments) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// A scalar of a query on its own connection to the database file.
std::string query_text(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support = support_dir_for(home.path());
    fs::create_directories(support);
    // These tests are about scans sharing the library: the agent servers do
    // not follow the folders live, or a watcher would apply the test's file
    // changes before the scan it measures (watching has tests of its own).
    home.write(fs::relative(support / "settings.json", home.path()).string(),
               R"({"answer_backend": "off", "dense_enabled": false, "watch_folders": false})");
    db = support / "library.sqlite3";
  }
  std::unique_ptr<Child> start(std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = home.path().string();
    env["QT_QPA_PLATFORM"] = "offscreen";
    auto child = std::make_unique<Child>(built_program("tarnwick-documents"),
                                         std::vector<std::string>{"--mcp"}, env,
                                         (home / "stderr.txt").string());
    child->write(request(0, "initialize"));
    const auto line = child->read_line(seconds(60));
    EXPECT_TRUE(line && line->find("protocolVersion") != std::string::npos);
    return child;
  }
  // Sends one message and reads its reply as JSON (null on no reply).
  Json call(Child& c, const std::string& message, seconds timeout = seconds(60)) {
    c.write(message);
    const auto line = c.read_line(timeout);
    if (!line) return Json();
    return Json::parse(*line);
  }
  void register_docs() {
    core::Library lib(db, core::SettingsMap{{"dense_enabled", false}});
    ASSERT_TRUE(lib.add_folder((home / "docs").string()));
    lib.close();
  }
  TempDir home;
  fs::path support;
  fs::path db;
};

// A tool result that is not a failure.
bool succeeded(const Json& reply) {
  return reply.contains("result") && !reply["result"].value("isError", false);
}

std::string result_text(const Json& reply) {
  if (!reply.contains("result")) return "<no result: " + reply.dump() + ">";
  return reply["result"]["content"][0]["text"].get<std::string>();
}

TEST_F(AgentProcessTest, ScanKilledMidwayLeavesAnIntactDatabase) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "Paragraph about lighthouses and tides number " +
                                        std::to_string(i) + ".\n\n";
  for (int i = 0; i < 400; ++i) home.write("docs/note" + std::to_string(i) + ".md", body);
  register_docs();
  {
    auto child = start();
    child->write(tool_call(1, "documents_rescan", Json::object()));
    // Kill it once some documents are in, well before the scan ends.
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           std::atoi(query_text(db, "SELECT COUNT(*) FROM documents").c_str()) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int status = child->kill_and_wait(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  const int partial = std::atoi(query_text(db, "SELECT COUNT(*) FROM documents").c_str());
  EXPECT_GE(partial, 10);
  EXPECT_LT(partial, 400) << "the scan ended before it was killed";
  {
    core::Store store(db);
    EXPECT_EQ(core::test::text_scalar(store, "PRAGMA integrity_check"), "ok");
    core::test::expect_invariants(store);
  }
  // The next start scans to the end.
  auto child = start();
  const Json reply = call(*child, tool_call(2, "documents_rescan", Json::object()), seconds(600));
  EXPECT_TRUE(succeeded(reply)) << reply.dump();
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM documents WHERE status = 'indexed'"), "400");
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

TEST_F(AgentProcessTest, DatabaseLockedByAnotherProcessGivesAClearFailure) {
  home.write("docs/harbour.md", "# Harbour\n\nThe harbour gate closes at high tide.\n");
  register_docs();
  auto child = start();
  EXPECT_TRUE(succeeded(call(*child, tool_call(1, "documents_rescan", Json::object()))));

  // Another process (this one) holds a write transaction past the busy time-out.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  home.write("docs/new.md", "A new note about pelicans.\n");
  const Json locked = call(*child, tool_call(2, "documents_rescan", Json::object()), seconds(90));
  EXPECT_EQ(locked["id"], 2);
  EXPECT_EQ(locked["result"]["isError"], true) << locked.dump();
  EXPECT_EQ(result_text(locked).rfind("DatabaseError: ", 0), 0u) << locked.dump();
  EXPECT_NE(result_text(locked).find("locked"), std::string::npos) << locked.dump();
  // Reads go on while the writer holds on, and the server keeps answering.
  const Json found = call(*child, tool_call(3, "documents_search", {{"query", "harbour gate"}}));
  EXPECT_NE(result_text(found).find("Harbour"), std::string::npos) << found.dump();
  EXPECT_EQ(call(*child, request(4, "ping"))["result"], Json::object());

  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  const Json after = call(*child, tool_call(5, "documents_rescan", Json::object()));
  EXPECT_TRUE(succeeded(after)) << after.dump();
  EXPECT_NE(result_text(call(*child, tool_call(6, "documents_search", {{"query", "pelicans"}})))
                .find("new"),
            std::string::npos);
}

TEST_F(AgentProcessTest, TenThousandMixedRequestsInOrderWithFlatMemory) {
  home.write("docs/harbour.md", "# Harbour\n\nThe harbour gate closes at high tide.\n");
  home.write("docs/birds.txt", "Pelicans gather on the north pier at dawn.\n");
  register_docs();
  // Under AddressSanitizer freed memory is held in a quarantine of up to 256 MB,
  // which would read as growth; keep it small so the figures show the program.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto child = start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}});
  EXPECT_TRUE(succeeded(call(*child, tool_call(1, "documents_rescan", Json::object()))));
  long rss_at_1000 = 0;
  // Requests are written in batches ahead of the replies, as a busy client would.
  constexpr int kTotal = 10000;
  constexpr int kBatch = 50;
  int next_reply = 0;
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    std::string batch;
    for (int i = sent; i < sent + kBatch; ++i) {
      const int id = 100 + i;
      switch (i % 5) {
        case 0: batch += request(id, "ping"); break;
        case 1: batch += request(id, "tools/list"); break;
        case 2: batch += tool_call(id, "documents_search", {{"query", "harbour"}}); break;
        case 3: batch += tool_call(id, "documents_ask", {{"question", "Where do pelicans gather?"}}); break;
        case 4: batch += tool_call(id, "documents_status", Json::object()); break;
      }
    }
    ASSERT_TRUE(child->write(batch));
    for (int i = sent; i < sent + kBatch; ++i, ++next_reply) {
      const auto line = child->read_line(seconds(60));
      ASSERT_TRUE(line) << "no reply to request " << i;
      const Json reply = Json::parse(*line);
      ASSERT_EQ(reply["id"], 100 + i) << *line;
      switch (i % 5) {
        case 0: ASSERT_EQ(reply["result"], Json::object()); break;
        case 1: ASSERT_EQ(reply["result"]["tools"].size(), 4u); break;
        case 2: ASSERT_NE(result_text(reply).find("harbour.md"), std::string::npos) << *line; break;
        case 3: ASSERT_NE(result_text(reply).find("north pier"), std::string::npos) << *line; break;
        case 4: ASSERT_NE(result_text(reply).find("2"), std::string::npos) << *line; break;
      }
    }
    if (next_reply == 1000) rss_at_1000 = child->peak_rss_kib();
  }
  const long rss_at_10000 = child->peak_rss_kib();
  std::cout << "[ load ] peak RSS after 1,000 requests: " << rss_at_1000 / 1024
            << " MiB, after 10,000: " << rss_at_10000 / 1024 << " MiB\n";
  RecordProperty("peak_rss_kib_1000", static_cast<int>(rss_at_1000));
  RecordProperty("peak_rss_kib_10000", static_cast<int>(rss_at_10000));
  // Flat: the later 9,000 requests add no more than a small fraction.
  EXPECT_LT(rss_at_10000, rss_at_1000 + rss_at_1000 / 4 + 16 * 1024);
  child->close_input();
  EXPECT_EQ(child->wait(seconds(30)).value_or(-99), 0);
}

// The window's library (in this process) and two agent servers work on one
// database while one of the servers scans: every query of the others is
// answered, and a write from the window waits its turn instead of failing with
// "database is locked".
TEST_F(AgentProcessTest, WindowAndTwoAgentsShareOneDatabaseWhileOneScans) {
  const std::vector<std::string> words = {"harbour", "lantern", "orchard", "pelican", "granite",
                                          "meadow",  "compass", "thistle", "beacon",  "saffron"};
  // Enough notes that the rescan takes several rounds of queries.
  constexpr int kNotes = 1600;
  for (int i = 0; i < kNotes; ++i) {
    std::string body = "# Note " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 300; ++j) body += words[(i + j * 7) % words.size()] + " ";
    home.write("docs/n" + std::to_string(i) + ".md", body + "\nmarker" + std::to_string(i) + "\n");
  }
  home.write("docs/first.md", "# First\n\nThe tide tables hang by the door.\n");
  register_docs();
  core::Library window(db, core::SettingsMap{{"dense_enabled", false}, {"answer_backend", "off"}});
  ASSERT_TRUE(window.add_folder((home / "docs").string()));
  auto scanner = start();
  auto reader = start();
  EXPECT_TRUE(succeeded(call(*reader, tool_call(1, "documents_rescan", Json::object()))));
  home.write("docs/late.md", "# Late\n\nA late note about driftwood.\n");
  for (int i = 0; i < kNotes; i += 2) {
    home.write("docs/n" + std::to_string(i) + ".md", "changed " + std::to_string(i));
  }

  ASSERT_TRUE(scanner->write(tool_call(2, "documents_rescan", Json::object())));
  int queries = 0;
  bool window_wrote = false;
  std::optional<std::string> scanned;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!scanned && std::chrono::steady_clock::now() < deadline) {
    const Json found = call(*reader, tool_call(100 + queries, "documents_search",
                                               {{"query", "tide tables"}}));
    ASSERT_TRUE(succeeded(found)) << found.dump();
    ASSERT_NE(result_text(found).find("first.md"), std::string::npos) << found.dump();
    ASSERT_FALSE(window.search("harbour lantern").empty());
    if (!window_wrote) {
      EXPECT_TRUE(window.add_folder((home / "docs").string()));  // a write mid-scan
      window_wrote = true;
    }
    ++queries;
    scanned = scanner->read_line(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(scanned) << "the scan did not end";
  const Json reply = Json::parse(*scanned);
  EXPECT_TRUE(succeeded(reply)) << reply.dump();
  EXPECT_NE(result_text(reply).find("1 added, 800 updated"), std::string::npos) << reply.dump();
  EXPECT_GT(queries, 1);
  std::cout << "[ load ] " << queries << " rounds of queries answered during the scan\n";
  EXPECT_NE(result_text(call(*reader, tool_call(9, "documents_search", {{"query", "driftwood"}})))
                .find("late.md"),
            std::string::npos);
  EXPECT_FALSE(window.search("driftwood").empty());
  window.close();
}

TEST_F(AgentProcessTest, FollowsTheWatchSettingWhileIdle) {
  // The window turns watching off or on by saving settings.json; a running
  // agent server that holds the watch lets go of it, or takes it, without a
  // tool call and without a restart.
  home.write("docs/a.md", "# A\n\nA note.\n");
  register_docs();
  const auto write_settings = [&](bool watch) {
    std::ofstream(support / "settings.json", std::ios::trunc)
        << R"({"answer_backend": "off", "dense_enabled": false, "watch_folders": )"
        << (watch ? "true" : "false") << "}";
  };
  const auto mode_becomes = [&](core::WatchMode mode) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (core::read_watch_state(db).mode == mode) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  write_settings(true);
  auto agent = start();
  EXPECT_TRUE(mode_becomes(core::WatchMode::kWatching));
  write_settings(false);
  EXPECT_TRUE(mode_becomes(core::WatchMode::kOff));
  write_settings(true);
  EXPECT_TRUE(mode_becomes(core::WatchMode::kWatching));
}

TEST_F(AgentProcessTest, OpenRouterKeyNeverLeaves) {
  const std::string marker = "sk-or-v1-MARKER7f3a9c1e5b2d";
  // Saved the way the window saves it: the key goes to the credential store only.
  shell::Settings settings = shell::default_config();
  // The key is loaded, but no request may reach the real service from a test.
  settings["answer_backend"] = "off";
  settings["dense_enabled"] = false;
  settings["ollama_url"] = "http://127.0.0.1:1";
  settings["openrouter_api_key"] = marker;
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  std::optional<std::string> stored;
  try {
    shell::set_credential_store(shell::make_system_credential_store());
    const std::string settings_text = shell::settings_file_text(settings);
    EXPECT_EQ(settings_text.find(marker), std::string::npos);
    std::ofstream(support / "settings.json", std::ios::trunc) << settings_text;
    shell::credential_store().set(marker);
    stored = shell::credential_store().get();
  } catch (const std::exception&) {
    stored.reset();
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  if (stored != marker) GTEST_SKIP() << "no credential store in this environment";

  home.write("docs/harbour.md", "# Harbour\n\nThe harbour gate closes at high tide.\n");
  register_docs();
  std::string out;
  {
    auto child = start();
    const std::string cmdline = read_file("/proc/" + std::to_string(child->pid()) + "/cmdline");
    const std::string environ = read_file("/proc/" + std::to_string(child->pid()) + "/environ");
    EXPECT_EQ(cmdline.find(marker), std::string::npos);
    EXPECT_EQ(environ.find(marker), std::string::npos);
    for (const std::string& m :
         {tool_call(1, "documents_rescan", Json::object()),
          tool_call(2, "documents_status", Json::object()),
          tool_call(3, "documents_search", {{"query", "harbour"}}),
          tool_call(4, "documents_ask", {{"question", "When does the gate close?"}}),
          tool_call(5, "documents_ask", {{"question", 7}}), request(6, "no/such")}) {
      const Json reply = call(*child, m, seconds(120));
      out += reply.dump() + "\n";
    }
    child->close_input();
    child->wait(seconds(30));
  }
  shell::credential_store().remove();
  EXPECT_EQ(out.find(marker), std::string::npos) << out;
  EXPECT_EQ(read_file(home / "stderr.txt").find(marker), std::string::npos);
  EXPECT_EQ(read_file(support / "settings.json").find(marker), std::string::npos);
  if (fs::exists(support / "debug.log")) {
    EXPECT_EQ(read_file(support / "debug.log").find(marker), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick
