// The command-line tool without rough edges: usage errors, empty answers,
// the forms of folder paths, --json everywhere, the keyring on a headless
// machine, and what reaches a terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::Environment;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// Each test gets a fresh home holding settings that turn answers and dense search off, plus two
// documents, one of them full of terminal control sequences.
class CliPeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".config/tarnwick-documents/settings.json",
               R"({"answer_backend": "off", "dense_enabled": false})");
    home.write("docs/harbour.md", "# Harbour\n\nThe lighthouse keeper logs every ship.\n");
    // A document that tries to retitle the terminal and to write its clipboard.
    home.write("docs/hostile.txt",
               "The lighthouse \x1b]0;pwned\x07 signal \x1b]52;c;ZXZpbA==\x07 and \xc2\x9b"
               "31m red.\n");
  }
  Environment env() const {
    return {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }
  // Entries in extra override the base environment, so a test can add variables or clear them with
  // std::nullopt.
  ProcessResult cli(const std::vector<std::string>& args, Environment extra = {}) {
    ProcessOptions o;
    o.env = env();
    for (auto& [k, v] : extra) o.env[k] = v;
    return run_process(built_program("tarnwick-cli"), args, o);
  }
  // Runs the tool with a pseudo-terminal as its standard streams; returns all it wrote.
  std::string on_terminal(const std::vector<std::string>& args, Environment extra = {}) {
    // openpty gives a master and slave pair; the child gets the slave as stdin, stdout and stderr,
    // so the tool sees a real terminal.
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Environment e = env();
    e["TERM"] = "xterm";
    // NO_COLOR is cleared so formatting is allowed unless a test passes it back in through extra.
    e["NO_COLOR"] = std::nullopt;
    for (auto& [k, v] : extra) e[k] = v;
    const pid_t pid = fork();
    if (pid == 0) {
      close(master);
      testing::exec_in_child(slave, slave, slave, built_program("tarnwick-cli"), args, e);
    }
    close(slave);
    std::string out;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until the deadline of 60 s; a poll timeout of 200 ms gives a chance to notice a child
    // that exited without the master ever reporting end of input.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        continue;
      }
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has gone
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    // Reaps the child so no zombie is left, whichever way the loop ended.
    waitpid(pid, nullptr, 0);
    return out;
  }
  // Standard error without the settings loader's own notes.
  static std::string own_errors(const std::string& err) {
    // Keeps every complete line that does not start with "[Config] ", with its newline; a last
    // part without a newline is appended unfiltered.
    std::string out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = err.substr(start, nl + 1 - start);
      if (line.rfind("[Config] ", 0) != 0) out += line;
    }
    return out + err.substr(start);
  }
  void index_docs() {
    ASSERT_EQ(cli({"add", (home / "docs").string()}).exit_code, 0);
    ASSERT_EQ(cli({"scan"}).exit_code, 0);
  }
  TempDir home;
};

TEST_F(CliPeopleTest, BadUsageIsRefusedWithOneLine) {
  // Empty or blank queries, limits outside 1 to 50, and options given to a command that does not
  // take them must all be refused.
  const std::vector<std::vector<std::string>> cases = {
      {"find", ""},
      {"find", "  \t "},
      {"ask", " "},
      {"find", "x", "--limit", "0"},
      {"find", "x", "--limit", "51"},
      {"find", "x", "--limit", "-3"},
      {"status", "--limit", "3"},
      {"scan", "--passages", "2"},
      {"folders", "--force"},
      {"find", "x", "--this-folder-only"},
  };
  for (const auto& args : cases) {
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    const std::string err = own_errors(r.err);
    // Exactly one newline means the refusal is a single line, with nothing extra such as the usage
    // text.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("tarnwick-cli: ", 0), 0u) << err;
    EXPECT_EQ(r.out, "");
  }
  // The limit bounds themselves are accepted, so the valid range is 1 to 50 inclusive.
  for (const char* limit : {"1", "50"}) {
    EXPECT_EQ(cli({"find", "x", "--limit", limit}).exit_code, 0) << limit;
  }
}

TEST_F(CliPeopleTest, EveryMessageEndsItsLineAndEmptyListsSaySo) {
  // Before any folder is added, the empty answers are whole sentences ending in a newline.
  EXPECT_EQ(cli({"folders"}).out, "No folders yet. Add one with: tarnwick-cli add DIR\n");
  EXPECT_EQ(cli({"skipped"}).out, "No skipped files.\n");
  EXPECT_EQ(cli({"find", "lighthouse"}).out, "No passages match 'lighthouse'.\n");
  index_docs();
  // After indexing, every command prints something ending in a newline, whether or not it finds a
  // match.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"find", "zebra"},
                                               {"find", "lighthouse"},
                                               {"ask", "zebra?"},
                                               {"ask", "Who logs every ship?"},
                                               {"status"},
                                               {"folders"},
                                               {"skipped"},
                                               {"scan"}}) {
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << ::testing::PrintToString(args) << r.out;
  }
}

TEST_F(CliPeopleTest, LibraryInAMissingFolderIsAnErrorButForAdd) {
  const std::string db = (home / "no" / "such" / "lib.sqlite3").string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"folders"},
                                               {"find", "x"},
                                               {"ask", "x"},
                                               {"scan"},
                                               {"skipped"},
                                               {"remove", (home / "docs").string()}}) {
    // --library comes before the command, so it applies to every command listed.
    std::vector<std::string> full = {"--library", db};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = cli(full);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_NE(own_errors(r.err).find("there is no folder " + (home / "no" / "such").string()),
              std::string::npos)
        << r.err;
  }
  // None of the failing commands created the missing folder; only add creates it along with the
  // library file.
  EXPECT_FALSE(std::filesystem::exists(home / "no"));
  EXPECT_EQ(cli({"--library", db, "add", (home / "docs").string()}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(db));
}

TEST_F(CliPeopleTest, FolderPathsInTheFormsPeopleType) {
  const std::string docs = (home / "docs").string();
  // A leading tilde and a trailing slash are resolved, and the message shows the normalised
  // absolute path.
  auto r = cli({"add", "~/docs/"});
  EXPECT_EQ(r.out, "Added " + docs + ". Run 'tarnwick-cli scan' to read it.\n");
  // A ".." step is collapsed to the same folder, and the second add leaves one entry, as the
  // folders listing shows.
  r = cli({"add", docs + "/../docs"});
  EXPECT_EQ(r.out, "Added " + docs + ". Run 'tarnwick-cli scan' to read it.\n");
  EXPECT_EQ(cli({"folders"}).out, docs + "\n");
  r = cli({"remove", "~/docs/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No scan ran, so removing the folder removes 0 documents.
  EXPECT_EQ(r.out, "Removed " + docs + " and 0 documents.\n");
  // A folder deleted since it was added can still be removed by its old path.
  home.write("gone/a.txt", "x");
  ASSERT_EQ(cli({"add", (home / "gone").string()}).exit_code, 0);
  std::filesystem::remove_all(home / "gone");
  EXPECT_EQ(cli({"remove", (home / "gone").string() + "/"}).exit_code, 0);
  EXPECT_EQ(cli({"folders"}).out, "No folders yet. Add one with: tarnwick-cli add DIR\n");
}

TEST_F(CliPeopleTest, EveryCommandHonoursJson) {
  const std::string docs = (home / "docs").string();
  auto j = nlohmann::json::parse(cli({"add", docs, "--json"}).out);
  EXPECT_EQ(j["path"], docs);
  EXPECT_EQ(j["recursive"], true);
  j = nlohmann::json::parse(cli({"folders", "--json"}).out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["path"], docs);
  const auto scan = cli({"scan", "--json"});
  j = nlohmann::json::parse(scan.out);  // the result only, no progress lines
  // Two documents were added: harbour.md and hostile.txt.
  EXPECT_EQ(j["added"], 2);
  EXPECT_EQ(j["cancelled"], false);
  EXPECT_EQ(j["summary"].get<std::string>().rfind("2 added", 0), 0u);
  j = nlohmann::json::parse(cli({"skipped", "--json"}).out);
  EXPECT_TRUE(j.is_array());
  j = nlohmann::json::parse(cli({"remove", docs, "--json"}).out);
  EXPECT_EQ(j["path"], docs);
  EXPECT_EQ(j["documents_removed"], 2);
}

TEST_F(CliPeopleTest, NoKeyringLineUnlessOpenRouterIsChosen) {
  index_docs();
  // Headless: no session bus at all.
  const Environment headless = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                {"XDG_RUNTIME_DIR", std::nullopt}};
  // For the off and auto backends, with Ollama pointed at a loopback port, status and ask write
  // nothing at all to stderr on a headless machine.
  for (const char* backend : {"off", "auto"}) {
    home.write(".config/tarnwick-documents/settings.json",
               std::string(R"({"dense_enabled": false, "ollama_url": "http://127.0.0.1:9", )") +
                   R"("answer_backend": ")" + backend + "\"}");
    for (const char* command : {"status", "ask"}) {
      std::vector<std::string> args = {command};
      if (std::string(command) == "ask") args.push_back("Who logs every ship?");
      const auto r = cli(args, headless);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "") << backend << " " << command;
    }
  }
  home.write(".config/tarnwick-documents/settings.json",
             R"({"dense_enabled": false, "answer_backend": "openrouter"})");
  // With OpenRouter chosen and no keyring reachable, ask writes one warning line and still answers
  // with the extractive method.
  const auto r = cli({"ask", "Who logs every ship?"}, headless);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("tarnwick-cli: the OpenRouter key cannot be read on this machine", 0), 0u)
      << r.err;
  EXPECT_NE(r.out.find("(answered by: extractive)"), std::string::npos);
}

TEST_F(CliPeopleTest, TerminalsGetBoldTermsAndNeverADocumentsControlCharacters) {
  index_docs();
  // Matched terms are wrapped in the bold-on and normal-intensity sequences.
  const std::string bold = "\x1b[1mlighthouse\x1b[22m";
  std::string out = on_terminal({"find", "lighthouse"});
  EXPECT_NE(out.find(bold), std::string::npos) << out;
  out = on_terminal({"ask", "Who is the lighthouse keeper?"});
  EXPECT_NE(out.find(bold), std::string::npos) << out;
  // Nothing of the document's own sequences survives: every escape is ours.
  for (std::size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
    const std::string seq = out.substr(at, 5);
    EXPECT_TRUE(seq.rfind("\x1b[1m", 0) == 0 || seq.rfind("\x1b[22m", 0) == 0)
        << ::testing::PrintToString(seq);
  }
  // The bell byte and the document's two-byte control sequence must not appear in any form.
  EXPECT_EQ(out.find("\x07"), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);

  // NO_COLOR set to 1 removes every escape even on a terminal.
  out = on_terminal({"find", "lighthouse"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // Not a terminal: plain text, still without the document's control characters.
  const auto piped = cli({"find", "lighthouse"});
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.out.find('\x07'), std::string::npos);
  EXPECT_NE(piped.out.find("lighthouse"), std::string::npos);
}

TEST_F(CliPeopleTest, ScanProgressOnATerminalShowsAShareOfTheFolder) {
  ASSERT_EQ(cli({"add", (home / "docs").string()}).exit_code, 0);
  // With two documents, progress after the first reads "1 of 2 (50 %)"; --force makes the scan
  // read both.
  const std::string out = on_terminal({"scan", "--force"});
  EXPECT_NE(out.find("Reading 1 of 2 (50 %): "), std::string::npos) << out;
  EXPECT_NE(out.find("2 added"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnwick
