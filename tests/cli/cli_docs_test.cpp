// The shell completion and the manual page that the build writes from the
// tool's command table: they name every command and option --help shows, the
// completion offers each command exactly the options of its usage line, and
// the installed files are the tool's own output.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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

struct HelpCommand {
  std::string name;
  std::set<std::string> options;  // the flags on its usage line
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

class CliDocsTest : public ::testing::Test {
 protected:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return run_process(program, args, o);
  }
  std::string cli_out(const std::vector<std::string>& args) {
    const auto r = run(built_program("tarnwick-cli"), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // The commands as --help lists them (printed from the command table): a
  // command's line starts with two spaces and its name.
  std::vector<HelpCommand> help_commands() {
    const std::string help = cli_out({"--help"});
    std::vector<HelpCommand> commands;
    const std::regex line(R"(\n  ([a-z]+)((?: [A-Z\[][^ ]*)*))");
    const std::string list = help.substr(0, help.find("\n\nEvery command"));
    for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it) {
      HelpCommand c{(*it)[1], {}};
      const std::string usage = (*it)[2];
      const std::regex flag("--[a-z-]+");
      for (std::sregex_iterator f(usage.begin(), usage.end(), flag); f != end; ++f) {
        c.options.insert(f->str());
      }
      commands.push_back(c);
    }
    return commands;
  }

  // What the completion offers for `words` (the last is the one being typed).
  std::set<std::string> complete(const std::vector<std::string>& typed) {
    std::vector<std::string> args = {
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tarnwick_cli; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        "_", completion_.string(), "tarnwick-cli"};
    args.insert(args.end(), typed.begin(), typed.end());
    const auto r = run("/bin/bash", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return words(r.out);
  }

  void SetUp() override {
    completion_ = dir_.write("completion.bash", cli_out({"--print-completion", "bash"}));
  }

  TempDir home_;
  TempDir dir_;
  std::filesystem::path completion_;
};

TEST_F(CliDocsTest, BothDocumentsNameEveryCommandAndOption) {
  const auto commands = help_commands();
  ASSERT_GE(commands.size(), 9u);
  const std::string completion = read_file(completion_.string());
  const std::string manual = cli_out({"--print-man"});
  std::set<std::string> names;
  for (const auto& c : commands) {
    names.insert(c.name);
    EXPECT_NE(manual.find("\n.TP\n\\fB" + c.name + "\\fR"), std::string::npos) << c.name;
    for (const auto& flag : c.options) {
      std::string roff;
      for (const char ch : flag) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(manual.find(roff), std::string::npos) << c.name << " " << flag;
    }
  }
  // The completion offers exactly the commands, and each command exactly the
  // options its usage line shows.
  EXPECT_EQ(complete({""}), names);
  for (const auto& c : commands) {
    std::set<std::string> expected = c.options;
    expected.insert("--library");
    EXPECT_EQ(complete({c.name, "x", "-"}), expected) << c.name;
  }
  EXPECT_NE(completion.find("complete -F _tarnwick_cli tarnwick-cli"), std::string::npos);
}

TEST_F(CliDocsTest, TheBuiltFilesAreTheToolsOwnOutput) {
  const std::string built = std::string(TWKD_BINARY_DIR) + "/packaging/";
  EXPECT_EQ(read_file(built + "tarnwick-cli.bash-completion"),
            cli_out({"--print-completion", "bash"}));
  EXPECT_EQ(read_file(built + "tarnwick-cli.1"), cli_out({"--print-man"}));
}

}  // namespace
}  // namespace tarnwick
