// The command-line tool's usage as people read it: the --help text and the
// exact line for each kind of bad usage, all decided before the library opens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// The exact --help text, printed on stdout; any change to wording, spacing or the column of
// descriptions must be made here too.
constexpr const char* kHelp =
    "Usage: tarnwick-cli [--library PATH] COMMAND [ARGS]\n"
    "\n"
    "Search and ask your own documents from the terminal.\n"
    "\n"
    "Commands:\n"
    "  add FOLDER [--this-folder-only]   register a folder (with its subfolders unless told)\n"
    "  remove FOLDER                     unregister a folder and drop its documents\n"
    "  folders                           list the registered folders\n"
    "  scan [--force]                    read new and changed files, drop vanished ones\n"
    "  find QUERY [--limit N] [--json]   list the best passages (N from 1 to 50, default 10)\n"
    "  ask QUESTION [--passages N] [--json]\n"
    "                                    answer with numbered sources\n"
    "  status [--json]                   what the library holds\n"
    "  skipped [--json]                  files that could not be read, and why\n"
    "  watch                             follow the folders and apply each change as it\n"
    "                                    happens, one line per change, until interrupted\n"
    "\n"
    "Every command takes --json for scripts. On a terminal, query terms are shown in\n"
    "bold (set NO_COLOR to turn that off).\n"
    "\n"
    "Options:\n"
    "  --library PATH   use this database file instead of the usual library\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

class CliUsageTest : public ::testing::Test {
 protected:
  // Unlike CliTest, stderr is compared unfiltered and no settings file is written. Help and misuse
  // must therefore be settled before anything else writes to stderr.
  ProcessResult cli(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.env["HOME"] = home.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return run_process(built_program("tarnwick-cli"), args, o);
  }
  TempDir home;
};

TEST_F(CliUsageTest, HelpWinsOverEverythingElse) {
  // Help wins even after an unknown command or an out-of-range --limit, and -h is its short form:
  // exit 0, exactly kHelp on stdout, nothing on stderr.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"frobnicate", "--help"},
                                               {"find", "--limit", "99", "-h"}}) {
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, kHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliUsageTest, EachMisuseHasItsOwnLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each misuse exits with 2, prints nothing on stdout and one stderr line of the form
  // "tarnwick-cli: MESSAGE (see tarnwick-cli --help)". "--" ends option parsing, so "--json" after
  // it is taken as a command name. A question split over two arguments is refused. A query of only
  // whitespace counts as empty. Among options given to the wrong command, --limit is reported
  // though written last. 51 is outside 1 to 50.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--", "--json"}, "unknown command --json"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--library"}, "--library needs a value"},
      {{"find", "x", "--limit"}, "--limit needs a value"},
      {{"find"}, "find needs a query (quote it)"},
      {{"ask", "a", "b"}, "ask needs a question (quote it)"},
      {{"add"}, "add needs a folder"},
      {{"scan", "extra"}, "scan takes no arguments"},
      {{"status", "--limit", "3"}, "--limit is an option of find only"},
      {{"scan", "--passages", "2"}, "--passages is an option of ask only"},
      {{"folders", "--force"}, "--force is an option of scan only"},
      {{"find", "x", "--this-folder-only"}, "--this-folder-only is an option of add only"},
      // Options given to the wrong command are reported in one fixed order.
      {{"skipped", "--this-folder-only", "--force", "--limit", "2"},
       "--limit is an option of find only"},
      {{"find", "x", "--limit", "many"}, "--limit needs a whole number"},
      {{"find", "x", "--limit", "51"}, "--limit must be a whole number from 1 to 50"},
      {{"ask", "x", "--passages", "2.5"}, "--passages needs a whole number"},
      {{"find", " \t"}, "the query is empty"},
      {{"ask", ""}, "the question is empty"},
      {{"--print-completion"}, "--print-completion needs a value"},
      {{"--print-completion", "zsh"}, "--print-completion knows bash only"},
  };
  for (const auto& c : cases) {
    const auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, std::string("tarnwick-cli: ") + c.message + " (see tarnwick-cli --help)\n")
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tarnwick
