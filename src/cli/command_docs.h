#pragma once
// The shell completion and the manual page of tarnwick-cli, made from its
// command table (cli/commands.h) so that they name exactly the commands and
// options that --help shows. The build writes both with the hidden options
// `--print-completion bash` and `--print-man`; the installed files are those.
// Pure functions; any thread.

#include <string>

namespace tarnwick::cli {

// The bash completion script: defines `_tarnwick_cli` and registers it for
// tarnwick-cli. It completes the commands, each command's options, --library
// and its file, any folder for a command that takes one and the registered
// folders for a command that takes one of those.
std::string bash_completion();

// The manual page tarnwick-cli(1), in roff with the man macros.
std::string manual_page();

}  // namespace tarnwick::cli
