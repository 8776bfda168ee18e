// tarnwick-cli: the library from a terminal or a script, for machines without
// a desktop. It works on the same support directory and settings as the window
// (it never writes settings). Results go to standard output; one error line
// goes to standard error. Exit status: 0 success, 1 failure, 2 bad usage.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/answer/coverage.h"
#include "cli/scan_progress.h"
#include "cli/terminal.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/library/library.h"
#include "core/library/live_index.h"
#include "core/base/process_memory.h"
#include "core/search/search.h"
#include "core/base/settings.h"
#include "core/readers/skip_reason.h"
#include "mcp/library_tools.h"
#include "shell/brand.h"
#include "shell/config.h"
#include "shell/credential_store.h"
#include "shell/paths.h"

namespace {

using tarnwick::cli::emphasized;
using tarnwick::cli::terminal_safe;
using tarnwick::core::Library;
using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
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

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Args {
  std::optional<std::string> library;
  std::string command;
  std::vector<std::string> positional;
  bool json = false;
  bool force = false;
  bool this_folder_only = false;
  std::optional<std::string> limit;
  std::optional<std::string> passages;
  bool help = false;
  bool version = false;
};

Args parse(int argc, char** argv) {
  Args a;
  const auto value_of = [&](int& i, const std::string& flag) {
    if (i + 1 >= argc) throw UsageError(flag + " needs a value");
    return std::string(argv[++i]);
  };
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--help" || arg == "-h")) {
      a.help = true;
    } else if (!options_done && arg == "--version") {
      a.version = true;
    } else if (!options_done && arg == "--library") {
      a.library = value_of(i, arg);
    } else if (!options_done && arg == "--json") {
      a.json = true;
    } else if (!options_done && arg == "--force") {
      a.force = true;
    } else if (!options_done && arg == "--this-folder-only") {
      a.this_folder_only = true;
    } else if (!options_done && arg == "--limit") {
      a.limit = value_of(i, arg);
    } else if (!options_done && arg == "--passages") {
      a.passages = value_of(i, arg);
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

std::int64_t whole_number(const std::string& text, const char* flag) {
  try {
    return tarnwick::core::to_whole_number(Json(text));
  } catch (const tarnwick::core::Error&) {
    throw UsageError(std::string(flag) + " needs a whole number");
  }
}

void expect_positional(const Args& a, std::size_t n, const char* what) {
  if (a.positional.size() != n) {
    throw UsageError(n == 0 ? a.command + " takes no arguments"
                            : a.command + " needs " + what);
  }
}

void print_json(const Json& value) { std::cout << tarnwick::core::json::one_line(value) << "\n"; }

Json hit_json(const tarnwick::core::Hit& hit, const std::string& query) {
  Json h = Json::object();
  h["rank"] = hit.rank;
  h["title"] = hit.title;
  h["path"] = hit.path;
  h["page"] = hit.page ? Json(*hit.page) : Json(nullptr);
  h["heading"] = hit.heading ? Json(*hit.heading) : Json(nullptr);
  h["locator"] = hit.locator();
  h["score"] = hit.score;
  h["snippet"] = tarnwick::core::snippet(hit.text, query, 400);
  return h;
}

// Writes `text` for a person: terminal-safe, query terms in bold where the
// style asks, and always ending with a line feed.
void print_text(const std::string& text, const std::vector<std::string>& terms = {}) {
  std::string out = emphasized(text, terms, tarnwick::cli::Style::for_stdout());
  if (out.empty() || out.back() != '\n') out += '\n';
  std::cout << out;
}

// Options that only some commands take; any other command refuses them.
void check_options(const Args& a) {
  const auto only = [&a](bool given, const char* option, const char* command) {
    if (given && a.command != command) {
      throw UsageError(std::string(option) + " is an option of " + command + " only");
    }
  };
  only(a.limit.has_value(), "--limit", "find");
  only(a.passages.has_value(), "--passages", "ask");
  only(a.force, "--force", "scan");
  only(a.this_folder_only, "--this-folder-only", "add");
}

// The text argument of find and ask; blank text is bad usage.
std::string query_argument(const Args& a, const char* what) {
  const std::string text = tarnwick::core::utf8::strip(a.positional[0]);
  if (text.empty()) throw UsageError(std::string("the ") + what + " is empty");
  return text;
}

// A folder path as `add` stores it: "~" expanded, absolute, links and dot
// parts resolved, without a trailing separator.
std::string resolved_folder(const std::string& path) {
  std::string expanded = path;
  if (expanded == "~" || expanded.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) expanded = std::string(home) + expanded.substr(1);
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(expanded, ec);
  if (ec) return path;
  const auto canonical = std::filesystem::weakly_canonical(p, ec);
  std::string out = (ec ? p.lexically_normal() : canonical).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The registered folder `given` names: as typed, or in the form `add` stores.
std::optional<std::string> registered_folder(Library& library, const std::string& given) {
  const std::string resolved = resolved_folder(given);
  for (const auto& wanted : {given, resolved}) {
    for (const auto& [path, recursive] : library.folders()) {
      if (path == wanted) return path;
    }
  }
  return std::nullopt;
}

// The settings a command needs. The OpenRouter key is read from the keyring
// only by the commands that may answer through OpenRouter, and only when the
// settings may choose it: a machine without a session bus has no keyring, and
// that is worth a line only when OpenRouter was chosen outright.
tarnwick::shell::Settings settings_for(const std::string& command) {
  tarnwick::shell::Settings settings = tarnwick::shell::load_config(false);
  if (command != "ask" && command != "status") return settings;
  const std::string backend = tarnwick::core::setting_text(settings, "answer_backend", "auto");
  if (backend != "openrouter" && backend != "auto") return settings;
  try {
    if (auto key = tarnwick::shell::credential_store().get()) {
      settings["openrouter_api_key"] = *key;
    }
  } catch (const tarnwick::shell::CredentialError& e) {
    if (backend == "openrouter") {
      std::cerr << "tarnwick-cli: the OpenRouter key cannot be read on this machine ("
                << terminal_safe(e.what()) << "); answers quote your documents instead.\n";
    }
  }
  return settings;
}

// The library file named by --library must be in an existing folder, except
// for `add`, which creates that folder: a mistyped path must not quietly make
// an empty library.
void check_library_folder(const Args& a, const std::filesystem::path& db) {
  const std::filesystem::path folder = std::filesystem::absolute(db).parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  if (a.command == "add") {
    std::filesystem::create_directories(folder, ec);
    if (!ec) return;
  }
  throw tarnwick::core::Error(tarnwick::core::ErrorKind::kFileNotFound,
                              "there is no folder " + folder.string() + " for the library");
}

Json scan_json(const tarnwick::core::ScanResult& r) {
  Json out = Json::object();
  out["added"] = r.added;
  out["updated"] = r.updated;
  out["removed"] = r.removed;
  out["unchanged"] = r.unchanged;
  out["failed"] = r.failed;
  out["seconds"] = r.seconds;
  out["cancelled"] = r.cancelled;
  out["errors"] = r.errors;
  out["summary"] = r.summary_line();
  return out;
}

// Follows the folders until interrupted (SIGINT, SIGTERM or SIGHUP), having
// first applied what changed while nothing watched; prints one line per
// applied change ("added PATH", "updated PATH", "removed PATH", "skipped PATH:
// reason") and a line when the watch starts, waits for another process or
// reaches the system's watch limit.
int watch_folders(Library& library) {
  // Blocked before the watching thread starts, which inherits the mask, so
  // that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  using tarnwick::core::WatchMode;
  std::mutex out;
  WatchMode shown = WatchMode::kOff;
  std::int64_t shown_unwatched = 0;
  tarnwick::core::LiveIndex::Listener listener;
  listener.state_changed = [&](const tarnwick::core::WatchState& s) {
    std::lock_guard lock(out);
    if (s.mode == WatchMode::kStandby && shown != WatchMode::kStandby) {
      std::cout << "Another program is following this library; waiting to take over.\n";
    } else if (s.mode == WatchMode::kWatching && shown != WatchMode::kWatching) {
      std::cout << "Watching " << library.folders().size() << " folders for changes.\n";
    }
    if (s.mode == WatchMode::kStandby || s.mode == WatchMode::kWatching) shown = s.mode;
    if (s.mode == WatchMode::kWatching && s.unwatched != shown_unwatched) {
      shown_unwatched = s.unwatched;
      if (s.limit_reached()) std::cout << tarnwick::core::watch_limit_line(s) << ".\n";
    }
    std::cout << std::flush;
  };
  listener.applied = [&](const std::vector<tarnwick::core::AppliedChange>& changes) {
    std::lock_guard lock(out);
    for (const auto& c : changes) {
      std::cout << tarnwick::core::change_kind_name(c.kind) << " " << terminal_safe(c.path);
      if (!c.reason.empty()) std::cout << ": " << terminal_safe(c.reason);
      std::cout << "\n";
    }
    std::cout << std::flush;
  };
  listener.failed = [&](const std::string& message) {
    std::lock_guard lock(out);
    std::cerr << "tarnwick-cli: " << message << std::endl;
  };
  tarnwick::core::LiveIndex::Options options;
  options.catch_up = true;
  tarnwick::core::LiveIndex live(library, listener, options);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  live.stop();
  return 0;
}

int run(const Args& a) {
  if (a.help) {
    std::cout << kUsage;
    return 0;
  }
  if (a.version) {
    std::cout << tarnwick::shell::kVersion << "\n";
    return 0;
  }
  if (a.command.empty()) throw UsageError("no command given");
  static const std::vector<std::string> known = {"add", "remove", "folders", "scan", "find",
                                                 "ask", "status", "skipped", "watch"};
  if (std::find(known.begin(), known.end(), a.command) == known.end()) {
    throw UsageError("unknown command " + a.command);
  }
  check_options(a);
  std::filesystem::path db;
  if (a.library) {
    db = *a.library;
    check_library_folder(a, db);
  } else {
    tarnwick::shell::ensure_dirs();
    db = tarnwick::shell::library_db();
  }
  // Validate the arguments before opening anything.
  if (a.command == "add" || a.command == "remove") expect_positional(a, 1, "a folder");
  if (a.command == "find") expect_positional(a, 1, "a query (quote it)");
  if (a.command == "ask") expect_positional(a, 1, "a question (quote it)");
  if (a.command == "folders" || a.command == "scan" || a.command == "status" ||
      a.command == "skipped" || a.command == "watch") {
    expect_positional(a, 0, "");
  }
  const std::int64_t limit = a.limit ? whole_number(*a.limit, "--limit") : 10;
  if (limit < 1 || limit > 50) throw UsageError("--limit must be a whole number from 1 to 50");
  const std::int64_t passages = a.passages ? whole_number(*a.passages, "--passages") : 0;
  if (a.command == "find") query_argument(a, "query");
  if (a.command == "ask") query_argument(a, "question");

  Library library(db, settings_for(a.command));
  tarnwick::mcp::LibraryTools tools(library);

  if (a.command == "add") {
    if (!library.add_folder(a.positional[0], !a.this_folder_only)) {
      std::cerr << "tarnwick-cli: not a folder: " << terminal_safe(a.positional[0]) << "\n";
      return 1;
    }
    const std::string stored =
        registered_folder(library, a.positional[0]).value_or(resolved_folder(a.positional[0]));
    if (a.json) {
      print_json({{"path", stored}, {"recursive", !a.this_folder_only}});
    } else {
      print_text("Added " + stored + ". Run 'tarnwick-cli scan' to read it.");
    }
    return 0;
  }
  if (a.command == "remove") {
    const auto folder = registered_folder(library, a.positional[0]);
    if (!folder) {
      std::cerr << "tarnwick-cli: not a registered folder: " << terminal_safe(a.positional[0])
                << "\n";
      return 1;
    }
    const int removed = library.remove_folder(*folder);
    if (a.json) {
      print_json({{"path", *folder}, {"documents_removed", removed}});
    } else {
      print_text("Removed " + *folder + " and " + tarnwick::core::group_digits(removed) +
                 " documents.");
    }
    return 0;
  }
  if (a.command == "folders") {
    const auto folders = library.folders();
    if (a.json) {
      Json out = Json::array();
      for (const auto& [path, recursive] : folders) {
        out.push_back({{"path", path}, {"recursive", recursive}});
      }
      print_json(out);
      return 0;
    }
    if (folders.empty()) print_text("No folders yet. Add one with: tarnwick-cli add DIR");
    for (const auto& [path, recursive] : folders) {
      print_text(path + (recursive ? "" : " (this folder only)"));
    }
    return 0;
  }
  if (a.command == "scan") {
    // With --json only the result is written.
    std::optional<tarnwick::cli::ScanProgress> printer;
    if (!a.json) printer.emplace(isatty(STDOUT_FILENO) == 1);
    const auto report = [&printer](const tarnwick::core::Progress& p) {
      if (printer) printer->report(p);
    };
    const auto result = library.scan(report, a.force);
    library.backfill_embeddings(report);
    if (a.json) {
      print_json(scan_json(result));
      return 0;
    }
    printer->finish();
    for (const auto& e : result.errors) print_text("  " + e);
    print_text(result.summary_line());
    return 0;
  }
  if (a.command == "watch") return watch_folders(library);
  if (a.command == "find") {
    const std::string query = query_argument(a, "query");
    if (!a.json) {
      Json args = {{"query", query}, {"limit", limit}};
      print_text(tools.search(args), tarnwick::core::highlight_terms(query));
      return 0;
    }
    Json hits = Json::array();
    for (const auto& hit : library.search(query, static_cast<int>(limit))) {
      hits.push_back(hit_json(hit, query));
    }
    print_json(hits);
    return 0;
  }
  if (a.command == "ask") {
    const std::string question = query_argument(a, "question");
    const auto answer =
        library.ask(question, passages == 0 ? std::nullopt : std::optional(passages));
    // A quoted answer says when its passages match little of the question.
    const auto coverage = tarnwick::core::answer_coverage(answer);
    const std::string note = answer.backend == "extractive" ? coverage.note() : "";
    if (!a.json) {
      print_text(tarnwick::mcp::answer_text(answer, note), tarnwick::core::highlight_terms(question));
      return 0;
    }
    Json out = Json::object();
    out["text"] = answer.text;
    out["backend"] = answer.backend;
    out["coverage"] = {{"terms", coverage.terms},
                       {"matched", coverage.matched},
                       {"share", coverage.share()},
                       {"note", note.empty() ? Json(nullptr) : Json(note)}};
    out["citations"] = Json::array();
    for (const auto& c : answer.citations) {
      Json j = Json::object();
      j["number"] = c.number;
      j["title"] = c.title;
      j["path"] = c.path;
      j["page"] = c.page ? Json(*c.page) : Json(nullptr);
      j["locator"] = c.locator();
      out["citations"].push_back(std::move(j));
    }
    print_json(out);
    return 0;
  }
  if (a.command == "status") {
    if (!a.json) {
      print_text(tools.status(Json::object()));
      return 0;
    }
    Json out = library.status();
    Json folders = Json::array();
    for (const auto& [path, recursive] : library.folders()) {
      folders.push_back({{"path", path}, {"recursive", recursive}});
    }
    out["folder_list"] = std::move(folders);
    const auto watch = tarnwick::core::read_watch_state(db);
    out["watch"] = {{"mode", tarnwick::core::watch_mode_name(watch.mode)},
                    {"watched", watch.watched},
                    {"unwatched", watch.unwatched},
                    {"poll_seconds", watch.poll_seconds}};
    print_json(out);
    return 0;
  }
  // skipped
  const auto skipped = library.skipped_documents();
  if (a.json) {
    Json out = Json::array();
    for (const auto& d : skipped) {
      out.push_back({{"path", d.path}, {"title", d.title}, {"error", d.error.value_or("")}});
    }
    print_json(out);
  } else {
    if (skipped.empty()) print_text("No skipped files.");
    for (const auto& d : skipped) {
      const std::string error = d.error.value_or("");
      std::string line = d.path + ": " + tarnwick::core::skip_reason_words(d.path, error);
      if (!error.empty()) line += " (" + error + ")";
      print_text(line);
    }
  }
  return 0;
}

// An error message as one terminal-safe line.
std::string one_line(const std::string& message) {
  std::string line = terminal_safe(message);
  for (char& c : line) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::core::return_freed_memory_promptly();
  // Standard output carries results only; settings messages go to standard error.
  tarnwick::shell::send_config_messages_to_stderr(true);
  try {
    const Args args = parse(argc, argv);
    // Every other command is over in a moment, after touching hundreds of fresh
    // pages of memory; a scan keeps the settings that hold its memory down.
    if (args.command != "scan" && args.command != "watch")
      tarnwick::core::use_large_pages_for_the_heap(32 * 1024 * 1024);
    return run(args);
  } catch (const UsageError& e) {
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
