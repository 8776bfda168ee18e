// tarnwick-cli: the library from a terminal or a script, for machines without
// a desktop. It works on the same support directory and settings as the window
// (it never writes settings). Results go to standard output; one error line
// goes to standard error. Exit status: 0 success, 1 failure, 2 bad usage.
// The commands are in cli/commands.cpp.

#include <exception>
#include <iostream>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "core/base/error.h"
#include "core/base/process_memory.h"
#include "shell/config.h"

namespace {

// An error message as one terminal-safe line.
std::string one_line(const std::string& message) {
  std::string line = tarnwick::cli::terminal_safe(message);
  for (char& c : line) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tarnwick::cli;
  tarnwick::core::return_freed_memory_promptly();
  // Standard output carries results only; settings messages go to standard error.
  tarnwick::shell::send_config_messages_to_stderr(true);
  try {
    const cli::Args args = cli::parse(argc, argv);
    // Every other command is over in a moment, after touching hundreds of fresh
    // pages of memory; a long run keeps the settings that hold its memory down.
    const cli::Command* command = cli::find_command(args.command);
    if (!command || !command->long_running) {
      tarnwick::core::use_large_pages_for_the_heap(32 * 1024 * 1024);
    }
    return cli::run(args);
  } catch (const cli::UsageError& e) {
    std::cerr << "tarnwick-cli: " << one_line(e.what()) << " (see tarnwick-cli --help)\n";
    return 2;
  } catch (const tarnwick::core::Error& e) {
    std::cerr << "tarnwick-cli: " << one_line(e.describe()) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-cli: " << one_line(e.what()) << "\n";
    return 1;
  }
}
