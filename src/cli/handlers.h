#pragma once
// The handlers of the command table (cli/commands.cpp), one per command. Each
// writes its results to standard output, as text for people (terminal-safe,
// query terms in bold on a terminal) or, with --json, as one line of JSON, and
// returns the exit status; a refusal it can name ("not a folder") is one line
// on standard error and status 1. Engine failures propagate. Internal to the
// command-line tool; called from the main thread.

#include "cli/commands.h"

namespace tarnwick::cli {

int add_folder(const Invocation& call);
int remove_folder(const Invocation& call);
int list_folders(const Invocation& call);
int scan_folders(const Invocation& call);
int find_passages(const Invocation& call);
int ask_question(const Invocation& call);
int show_status(const Invocation& call);
int list_skipped(const Invocation& call);

// Follows the folders until interrupted (SIGINT, SIGTERM or SIGHUP), having
// first applied what changed while nothing watched; prints one line per
// applied change ("added PATH", "updated PATH", "removed PATH", "skipped PATH:
// reason") and a line when the watch starts, waits for another process or
// reaches the system's watch limit.
int watch_folders(const Invocation& call);

}  // namespace tarnwick::cli
