#pragma once
// The command line of tarnwick-cli as typed: the options before or after the
// command word, the command word and its arguments. Which command takes which
// option is the command table's business (cli/commands.h); this only reads
// the words. Pure functions; any thread.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::cli {

// Bad usage: reported as one line that points to --help, with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options that belong to commands (as opposed to --library, --help and
// --version, which belong to the tool), declared in the order in which an
// option given to the wrong command is reported.
enum class Option { kLimit, kPassages, kForce, kThisFolderOnly, kJson };

// The option as typed: "--limit", "--passages", "--force", ...
const char* option_flag(Option option);
// True for an option followed by a value (--limit N, --passages N).
bool option_takes_value(Option option);

struct Args {
  std::optional<std::string> library;     // --library PATH
  std::string command;                    // the first word that is not an option; may be empty
  std::vector<std::string> positional;    // the words after it
  std::map<Option, std::string> options;  // those given, with their values ("" for flags)
  bool help = false;
  bool version = false;
  // Hidden options the build uses to write the shell completion ("bash") and
  // the manual page from the command table.
  std::optional<std::string> print_completion;
  bool print_man = false;

  bool has(Option option) const { return options.contains(option); }
  // The value given with `option`, if it was given.
  std::optional<std::string> value(Option option) const;
};

// Reads `argv`; after "--" every word is an argument. An option given twice
// keeps its last value. Throws UsageError for an unknown option or an option
// whose value is missing.
Args parse(int argc, char** argv);

}  // namespace tarnwick::cli
