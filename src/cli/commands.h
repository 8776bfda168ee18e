#pragma once
// The commands of tarnwick-cli, in one table: each command's name, the usage
// line and summary that --help shows, the options and arguments it takes, and
// the handler that carries it out. Parsing checks against it, --help is
// printed from it and `run` dispatches through it. Used from the main thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "core/library/library.h"

namespace tarnwick::cli {

// What a command's handler works with once its arguments were checked and the
// library opened.
struct Invocation {
  const Args& args;
  core::Library& library;
  const std::filesystem::path& db;  // the library file, as --library named it or the usual one
  std::string text;                 // the stripped query or question, for find and ask
  std::int64_t limit = 10;          // --limit, checked to lie within 1 to 50
  std::int64_t passages = 0;        // --passages; 0 lets the library's setting decide
};

// Carries a command out, writing its results to standard output; returns the
// exit status. Failures of the engine propagate as core::Error.
using CommandHandler = int (*)(const Invocation&);

// What the shell completion offers for a command's argument.
enum class ArgumentCompletion { kNothing, kDirectory, kRegisteredFolder };

struct Command {
  std::string_view name;
  std::string_view usage;                 // what --help shows after the name
  std::vector<std::string_view> summary;  // --help's description, one entry per line
  // The manual page's description, one sentence per entry; *word* is set in
  // bold and <word> in italics.
  std::vector<std::string_view> manual;
  ArgumentCompletion completes = ArgumentCompletion::kNothing;
  std::vector<Option> options;          // the options it takes besides --json
  std::size_t arguments = 0;            // how many words it needs after its name
  std::string_view argument;            // what they are, for "find needs a query (quote it)"
  const char* text_argument = nullptr;  // "query" or "question": a word that must not be blank
  bool creates_library_folder = false;  // may create the folder --library names
  bool may_answer = false;              // may answer through OpenRouter, so reads the key
  bool long_running = false;            // runs long: keeps the heap settings that hold memory down
  CommandHandler handler = nullptr;
};

// The table, in the order --help lists the commands.
const std::vector<Command>& commands();

// The command named `name`, or null.
const Command* find_command(std::string_view name);

// The text --help prints.
std::string usage_text();

// Checks `args` against the table (UsageError), opens the library and runs
// the command; returns the exit status. Engine failures propagate.
int run(const Args& args);

}  // namespace tarnwick::cli
