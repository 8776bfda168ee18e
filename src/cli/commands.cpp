/*
 * Builds the command table once and carries out one invocation of tarnwick-cli. `run` first
 * answers --help, --version, --print-completion and --print-man, each returning 0 without opening
 * a library. Otherwise it looks the command up, refuses options the command does not take, settles
 * the library path, counts the positional arguments, parses --limit and --passages and strips the
 * text argument, and only then opens the library with the settings the command needs and calls its
 * handler. The --help text and the "is an option of ... only" messages are both built from the
 * same table, so a new entry shows up in each.
 */
#include "cli/commands.h"

#include <algorithm>
#include <iostream>

#include "cli/command_docs.h"
#include "cli/handlers.h"
#include "cli/terminal.h"
#include "core/base/error.h"
#include "core/base/settings.h"
#include "core/base/utf8.h"
#include "shell/brand.h"
#include "shell/config.h"
#include "shell/credential_store.h"
#include "shell/paths.h"

namespace tarnwick::cli {
namespace {

// `usage_text` puts one line per summary entry between this head and kUsageTail.
constexpr const char* kUsageHead =
    "Usage: tarnwick-cli [--library PATH] COMMAND [ARGS]\n"
    "\n"
    "Search and ask your own documents from the terminal.\n"
    "\n"
    "Commands:\n";

constexpr const char* kUsageTail =
    "\n"
    "Every command takes --json for scripts. On a terminal, query terms are shown in\n"
    "bold (set NO_COLOR to turn that off).\n"
    "\n"
    "Options:\n"
    "  --library PATH   use this database file instead of the usual library\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

// The column at which --help's command summaries start.
constexpr std::size_t kSummaryColumn = 36;

// Fields an entry leaves out keep Command's defaults: no options besides --json, no arguments, no
// completion and no text argument. The order here is the order --help lists.
std::vector<Command> command_table() {
  return {
      {.name = "add",
       .usage = "FOLDER [--this-folder-only]",
       .summary = {"register a folder (with its subfolders unless told)"},
       .manual = {"Register a folder, with its subfolders unless *--this-folder-only* is given.",
                  "The folder is read by the next *scan*."},
       .completes = ArgumentCompletion::kDirectory,
       .options = {Option::kThisFolderOnly},
       .arguments = 1,
       .argument = "a folder",
       .creates_library_folder = true,
       .handler = add_folder},
      {.name = "remove",
       .usage = "FOLDER",
       .summary = {"unregister a folder and drop its documents"},
       .manual = {"Unregister a folder and drop its documents from the library."},
       .completes = ArgumentCompletion::kRegisteredFolder,
       .arguments = 1,
       .argument = "a folder",
       .handler = remove_folder},
      {.name = "folders",
       .summary = {"list the registered folders"},
       .manual = {"List the registered folders."},
       .handler = list_folders},
      {.name = "scan",
       .usage = "[--force]",
       .summary = {"read new and changed files, drop vanished ones"},
       .manual = {"Read new and changed files and drop the documents of vanished ones.",
                  "*--force* reads every file again."},
       .options = {Option::kForce},
       .long_running = true,
       .handler = scan_folders},
      {.name = "find",
       .usage = "QUERY [--limit N] [--json]",
       .summary = {"list the best passages (N from 1 to 50, default 10)"},
       .manual = {"List the best passages for the query: 10 unless *--limit* says otherwise, at "
                  "most 50.",
                  "Quote a query of several words."},
       .options = {Option::kLimit},
       .arguments = 1,
       .argument = "a query (quote it)",
       .text_argument = "query",
       .handler = find_passages},
      {.name = "ask",
       .usage = "QUESTION [--passages N] [--json]",
       .summary = {"answer with numbered sources"},
       .manual = {"Answer the question with numbered sources, reading <N> passages (by default "
                  "the number in the settings)."},
       .options = {Option::kPassages},
       .arguments = 1,
       .argument = "a question (quote it)",
       .text_argument = "question",
       .may_answer = true,
       .handler = ask_question},
      {.name = "status",
       .usage = "[--json]",
       .summary = {"what the library holds"},
       .manual = {"Say what the library holds: folders, documents, passages and how answers are "
                  "written."},
       .may_answer = true,
       .handler = show_status},
      {.name = "skipped",
       .usage = "[--json]",
       .summary = {"files that could not be read, and why"},
       .manual = {"List the files that could not be read, and why."},
       .handler = list_skipped},
      {.name = "watch",
       .summary = {"follow the folders and apply each change as it",
                   "happens, one line per change, until interrupted"},
       .manual = {"Follow the registered folders and apply each change as it happens, printing "
                  "one line per change (added, updated, removed or skipped, with the path), "
                  "until interrupted.",
                  "Only one program follows a library at a time; another waits and takes over "
                  "when it ends."},
       .long_running = true,
       .handler = watch_folders},
  };
}

// --json is accepted by every command, so it never appears in a command's options list. For
// example, takes(find, kLimit) is true and takes(scan, kLimit) is false.
bool takes(const Command& command, Option option) {
  return option == Option::kJson ||
         std::find(command.options.begin(), command.options.end(), option) != command.options.end();
}

// "find", "add and scan", "add, scan and find": the commands that take `option`.
std::string commands_taking(Option option) {
  // The names are joined with commas and a final " and ". For three names a, b and c, i=1 adds ",
  // " and i=2 adds " and ", giving "a, b and c". A single name gets no separator.
  std::vector<std::string_view> names;
  for (const auto& c : commands()) {
    if (takes(c, option)) names.push_back(c.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Options that only some commands take; any other command refuses them.
void check_options(const Command& command, const Args& a) {
  // Any option given to a command that does not take it is a usage error. For example, scan with
  // --limit is refused with a message that names find as the only command taking --limit.
  for (const auto& [option, value] : a.options) {
    if (!takes(command, option)) {
      throw UsageError(std::string(option_flag(option)) + " is an option of " +
                       commands_taking(option) + " only");
    }
  }
}

// The count must match exactly, so too many words are refused as well as too few. "find" alone
// gives "find needs a query (quote it)", and "folders x" gives "folders takes no arguments".
void check_arguments(const Command& command, const Args& a) {
  if (a.positional.size() == command.arguments) return;
  const std::string name(command.name);
  throw UsageError(command.arguments == 0 ? name + " takes no arguments"
                                          : name + " needs " + std::string(command.argument));
}

// The text is wrapped as a JSON string for core::to_whole_number. Any core::Error it throws
// becomes a usage error that names the flag.
std::int64_t whole_number(const std::string& text, const char* flag) {
  try {
    return core::to_whole_number(nlohmann::ordered_json(text));
  } catch (const core::Error&) {
    throw UsageError(std::string(flag) + " needs a whole number");
  }
}

// The library file named by --library must be in an existing folder, except
// for a command that creates it (`add`): a mistyped path must not quietly make
// an empty library.
std::filesystem::path library_path(const Command& command, const Args& a) {
  // Without --library the usual library is used, after shell::ensure_dirs has been called.
  if (!a.library) {
    shell::ensure_dirs();
    return shell::library_db();
  }
  const std::filesystem::path db = *a.library;
  // The path is made absolute first, so that a bare name like "lib.db" checks the current
  // directory rather than an empty parent path. The path returned is still `db` as given.
  const std::filesystem::path folder = std::filesystem::absolute(db).parent_path();
  // The error_code overloads keep a failed check or creation from throwing, so either case ends at
  // the core::Error below.
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return db;
  // Only a command marked creates_library_folder gets here, and that is `add` in the table. If
  // creation fails, control falls through to the error.
  if (command.creates_library_folder) {
    std::filesystem::create_directories(folder, ec);
    if (!ec) return db;
  }
  throw core::Error(core::ErrorKind::kFileNotFound,
                    "there is no folder " + folder.string() + " for the library");
}

// The settings a command needs. The OpenRouter key is read from the keyring
// only by the commands that may answer through OpenRouter, and only when the
// settings may choose it: a machine without a session bus has no keyring, and
// that is worth a line only when OpenRouter was chosen outright.
shell::Settings settings_for(const Command& command) {
  shell::Settings settings = shell::load_config(false);
  // A command that cannot answer never touches the credential store.
  if (!command.may_answer) return settings;
  const std::string backend = core::setting_text(settings, "answer_backend", "auto");
  // Any other backend setting leaves the key out of the settings.
  if (backend != "openrouter" && backend != "auto") return settings;
  try {
    // The key is set only when the store returns one; an empty result leaves the settings
    // unchanged.
    if (auto key = shell::credential_store().get()) settings["openrouter_api_key"] = *key;
  } catch (const shell::CredentialError& e) {
    // Under "auto" a store failure is silent. The error text goes through terminal_safe before it
    // is printed.
    if (backend == "openrouter") {
      std::cerr << "tarnwick-cli: the OpenRouter key cannot be read on this machine ("
                << terminal_safe(e.what()) << "); answers quote your documents instead.\n";
    }
  }
  return settings;
}

// The command `a` names, with its options checked; help and version are not
// commands.
const Command& checked_command(const Args& a) {
  // `run` has already handled help, version, completion and manual, so reaching here without a
  // command name is bad usage.
  if (a.command.empty()) throw UsageError("no command given");
  const Command* command = find_command(a.command);
  if (!command) throw UsageError("unknown command " + a.command);
  check_options(*command, a);
  return *command;
}

// The stripped text argument of `command`; blank text is bad usage.
std::string text_argument(const Command& command, const Args& a) {
  // Commands without a text argument get an empty string. For the others the table sets arguments
  // to 1 and check_arguments has run, so positional[0] exists. A query of only spaces fails with
  // "the query is empty".
  if (!command.text_argument) return "";
  const std::string text = core::utf8::strip(a.positional[0]);
  if (text.empty()) throw UsageError(std::string("the ") + command.text_argument + " is empty");
  return text;
}

}  // namespace

// A function-local static, so the table is built on the first call and shared afterwards. The
// pointers find_command returns stay valid for the rest of the program.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = command_table();
  return table;
}

// The match is exact; a name that is not in the table gives null.
const Command* find_command(std::string_view name) {
  const auto& table = commands();
  const auto it =
      std::find_if(table.begin(), table.end(), [name](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// Lines are padded to kSummaryColumn. "  add FOLDER [--this-folder-only]" has 33 characters, so
// its summary follows on the same line at column 36. "  ask QUESTION [--passages N] [--json]" has
// 38, so the summary starts on the next line. watch's second summary line is padded from empty.
// Because the break happens whenever the left part exceeds 34 characters, resize only ever pads
// and never cuts usage text.
std::string usage_text() {
  std::string text = kUsageHead;
  for (const auto& c : commands()) {
    std::string left = "  " + std::string(c.name);
    if (!c.usage.empty()) left += " " + std::string(c.usage);
    for (const auto& line : c.summary) {
      // A summary starts two spaces or more after its usage, else on the next line.
      if (left.size() + 2 > kSummaryColumn) {
        text += left + "\n";
        left.clear();
      }
      left.resize(kSummaryColumn, ' ');
      text += left + std::string(line) + "\n";
      left.clear();
    }
  }
  return text + kUsageTail;
}

// The informational flags are tested in a fixed order, and the first one set wins.
int run(const Args& a) {
  if (a.help) {
    std::cout << usage_text();
    return 0;
  }
  if (a.version) {
    std::cout << shell::kVersion << "\n";
    return 0;
  }
  if (a.print_completion) {
    if (*a.print_completion != "bash") throw UsageError("--print-completion knows bash only");
    std::cout << bash_completion();
    return 0;
  }
  if (a.print_man) {
    std::cout << manual_page();
    return 0;
  }
  const Command& command = checked_command(a);
  const std::filesystem::path db = library_path(command, a);
  // The arguments are checked before anything is opened.
  check_arguments(command, a);
  // --limit is read for every command, but check_options has already refused it for all but find,
  // so any other command gets the default 10, which passes the range check.
  const auto limit = a.value(Option::kLimit);
  const std::int64_t limit_value = limit ? whole_number(*limit, "--limit") : 10;
  if (limit_value < 1 || limit_value > 50) {
    throw UsageError("--limit must be a whole number from 1 to 50");
  }
  const auto passages = a.value(Option::kPassages);
  // --passages has no range check here; 0 is passed on when the flag is absent.
  const std::int64_t passages_value = passages ? whole_number(*passages, "--passages") : 0;
  std::string text = text_argument(command, a);

  // The library is opened only after every usage check has passed. Invocation keeps references to
  // `a`, `library` and `db`, all of which outlive the handler call.
  core::Library library(db, settings_for(command));
  return command.handler(Invocation{a, library, db, std::move(text), limit_value, passages_value});
}

}  // namespace tarnwick::cli
