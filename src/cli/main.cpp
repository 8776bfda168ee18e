// tarnwick-cli: the library from a terminal or a script, for machines without
// a desktop. It works on the same support directory and settings as the window
// (it never writes settings). Results go to standard output; one error line
// goes to standard error. Exit status: 0 success, 1 failure, 2 bad usage.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/coverage.h"
#include "core/error.h"
#include "core/format.h"
#include "core/json.h"
#include "core/library.h"
#include "core/live_index.h"
#include "core/process_memory.h"
#include "core/search.h"
#include "core/settings.h"
#include "mcp/library_tools.h"
#include "shell/brand.h"
#include "shell/config.h"
#include "shell/paths.h"

namespace {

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
    "  find QUERY [--limit N] [--json]   list the best passages (default 10, at most 50)\n"
    "  ask QUESTION [--passages N] [--json]\n"
    "                                    answer with numbered sources\n"
    "  status [--json]                   what the library holds\n"
    "  skipped [--json]                  files that could not be read, and why\n"
    "  watch                             follow the folders and apply each change as it\n"
    "                                    happens, one line per change, until interrupted\n"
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

// The live progress line: rewritten in place on a terminal, plain lines elsewhere.
class ProgressPrinter {
 public:
  ProgressPrinter() : tty_(isatty(STDOUT_FILENO) == 1) {}
  ~ProgressPrinter() { finish(); }

  void operator()(const tarnwick::core::Progress& p) {
    std::string line;
    if (p.phase == "reading" && p.message.empty()) {
      line = "Reading " + std::to_string(p.current) + " of " + std::to_string(p.total) + ": " +
             p.filename;
    } else if (p.phase == "done" || p.phase == "cancelled") {
      return;  // the summary line is printed by the caller
    } else {
      line = p.message;
    }
    if (tty_) {
      // Keep the line within a common terminal width so it never wraps.
      if (line.size() > 78) line = line.substr(0, 77) + "~";
      std::cout << "\r\x1b[2K" << line << std::flush;
      dirty_ = true;
    } else if (p.phase != "reading") {
      std::cout << line << "\n";
    }
  }

  void finish() {
    if (dirty_) std::cout << "\r\x1b[2K" << std::flush;
    dirty_ = false;
  }

 private:
  bool tty_;
  bool dirty_ = false;
};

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
      std::cout << tarnwick::core::change_kind_name(c.kind) << " " << c.path;
      if (!c.reason.empty()) std::cout << ": " << c.reason;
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
    std::cout << tarnwick::shell::VERSION << "\n";
    return 0;
  }
  if (a.command.empty()) throw UsageError("no command given");
  static const std::vector<std::string> known = {"add", "remove", "folders", "scan", "find",
                                                 "ask", "status", "skipped", "watch"};
  if (std::find(known.begin(), known.end(), a.command) == known.end()) {
    throw UsageError("unknown command " + a.command);
  }
  std::filesystem::path db;
  if (a.library) {
    db = *a.library;
  } else {
    tarnwick::shell::ensure_dirs();
    db = tarnwick::shell::LIBRARY_DB();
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
  const std::int64_t passages = a.passages ? whole_number(*a.passages, "--passages") : 0;

  // Only answering and the status (which names the answer backend) use the
  // OpenRouter key.
  const bool uses_key = a.command == "ask" || a.command == "status";
  Library library(db, tarnwick::shell::load_config(uses_key));
  tarnwick::mcp::LibraryTools tools(library);

  if (a.command == "add") {
    if (!library.add_folder(a.positional[0], !a.this_folder_only)) {
      std::cerr << "tarnwick-cli: not a folder: " << a.positional[0] << "\n";
      return 1;
    }
    std::cout << "Added " << a.positional[0] << ". Run 'tarnwick-cli scan' to read it.\n";
    return 0;
  }
  if (a.command == "remove") {
    bool known_folder = false;
    for (const auto& [path, recursive] : library.folders()) known_folder |= path == a.positional[0];
    if (!known_folder) {
      std::cerr << "tarnwick-cli: not a registered folder: " << a.positional[0] << "\n";
      return 1;
    }
    const int removed = library.remove_folder(a.positional[0]);
    std::cout << "Removed the folder and " << removed << " documents.\n";
    return 0;
  }
  if (a.command == "folders") {
    for (const auto& [path, recursive] : library.folders()) {
      std::cout << path << (recursive ? "" : " (this folder only)") << "\n";
    }
    return 0;
  }
  if (a.command == "scan") {
    ProgressPrinter printer;
    const auto result = library.scan([&printer](const tarnwick::core::Progress& p) { printer(p); },
                                     a.force);
    library.backfill_embeddings([&printer](const tarnwick::core::Progress& p) { printer(p); });
    printer.finish();
    for (const auto& e : result.errors) std::cout << "  " << e << "\n";
    std::cout << result.summary_line() << "\n";
    return 0;
  }
  if (a.command == "watch") return watch_folders(library);
  if (a.command == "find") {
    if (!a.json) {
      Json args = {{"query", a.positional[0]}, {"limit", limit}};
      std::cout << tools.search(args);
      return 0;
    }
    const std::string query = tarnwick::core::utf8::strip(a.positional[0]);
    Json hits = Json::array();
    if (!query.empty()) {
      for (const auto& hit : library.search(query, static_cast<int>(std::clamp<std::int64_t>(limit, 1, 50)))) {
        hits.push_back(hit_json(hit, query));
      }
    }
    print_json(hits);
    return 0;
  }
  if (a.command == "ask") {
    const std::string question = tarnwick::core::utf8::strip(a.positional[0]);
    if (!a.json && question.empty()) {
      std::cout << tools.ask(Json{{"question", ""}}) << "\n";
      return 0;
    }
    if (question.empty()) throw UsageError("the question is empty");
    const auto answer =
        library.ask(question, passages == 0 ? std::nullopt : std::optional(passages));
    // A quoted answer says when its passages match little of the question.
    const auto coverage = tarnwick::core::answer_coverage(answer);
    const std::string note = answer.backend == "extractive" ? coverage.note() : "";
    if (!a.json) {
      std::cout << tarnwick::mcp::answer_text(answer, note) << "\n";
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
      std::cout << tools.status(Json::object()) << "\n";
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
    for (const auto& d : skipped) std::cout << d.path << ": " << d.error.value_or("unreadable") << "\n";
  }
  return 0;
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
    std::cerr << "tarnwick-cli: " << e.what() << " (see tarnwick-cli --help)\n";
    return 2;
  } catch (const tarnwick::core::Error& e) {
    std::cerr << "tarnwick-cli: " << e.describe() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-cli: " << e.what() << "\n";
    return 1;
  }
}
