/*
 * Writes the bash completion script and the roff manual page of tarnwick-cli from the command
 * table that commands() returns. Both documents read a command's options out of its usage text:
 * words_of splits the text on spaces, and shown_options keeps the words that start with "--" once
 * their brackets are stripped. The bash script is fixed raw text with generated case arms spliced
 * between its pieces. The order of the pieces matters, because each piece opens or closes a shell
 * case statement that the next piece continues. The manual page is built the same way from roff
 * pieces, with table text passed through roff_escaped and the font helpers.
 */
#include "cli/command_docs.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "shell/brand.h"

namespace tarnwick::cli {
namespace {

// ---- what the table says, in the forms both documents need --------------------------------

std::vector<std::string_view> words_of(std::string_view text) {
  // Splits on spaces only, and runs of spaces produce no empty words. For example, " [--limit N]
  // QUERY" gives "[--limit", "N]" and "QUERY". The words are views into text, so the caller's
  // string must outlive them.
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = std::min(text.find(' '), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

// The options a command's usage line shows, as typed ("--limit", "--json").
std::vector<std::string> shown_options(const Command& command) {
  std::vector<std::string> flags;
  // Brackets are peeled from both ends before the test: "[--limit" becomes "--limit" and is kept,
  // while "N]" becomes "N" and is not.
  for (std::string_view word : words_of(command.usage)) {
    while (!word.empty() && word.front() == '[') word.remove_prefix(1);
    while (!word.empty() && word.back() == ']') word.remove_suffix(1);
    if (word.starts_with("--")) flags.emplace_back(word);
  }
  return flags;
}

bool shows(const Command& command, std::string_view flag) {
  // Rebuilds the list from the usage text on each call; it is used once per command.
  for (const auto& f : shown_options(command)) {
    if (f == flag) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between,
                   std::string_view last_between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator before the last part is last_between. For example, {"a","b","c"} joined with
    // ", " and " or " gives "a, b or c". One part comes back as itself, and no parts give an empty
    // string.
    if (i > 0) out += i + 1 == parts.size() ? last_between : between;
    out += parts[i];
  }
  return out;
}

// The options of any command that are followed by a value.
std::vector<std::string> value_options() {
  // Each value-taking flag is listed once, in order of first appearance across the commands,
  // because the list becomes a bash case pattern where a repeat would be redundant.
  std::vector<std::string> flags;
  for (const auto& c : commands()) {
    for (const Option option : c.options) {
      const std::string flag = option_flag(option);
      if (option_takes_value(option) &&
          std::find(flags.begin(), flags.end(), flag) == flags.end()) {
        flags.push_back(flag);
      }
    }
  }
  return flags;
}

std::vector<std::string> names_completing(ArgumentCompletion kind) {
  // Command names in table order, for the argument completion arm that matches kind.
  std::vector<std::string> names;
  for (const auto& c : commands()) {
    if (c.completes == kind) names.emplace_back(c.name);
  }
  return names;
}

// ---- bash ---------------------------------------------------------------------------------

constexpr std::string_view kBashHead =
    R"txt(# Bash completion for tarnwick-cli: its commands, each command's options, and
# folders (any folder for `add`, the registered ones for `remove`). Written by
# `tarnwick-cli --print-completion bash` from the tool's command table.

_tarnwick_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
)txt";

// Ends inside the word-classifying case statement: bash_completion adds the arm that skips a value
// option's value, and kBashNoCommand then finishes the case. A "~/" at the start of the --library
// value is replaced by $HOME/ so that the later folders call gets a real path.
constexpr std::string_view kBashFindCommand = R"txt(
  # The command is the first word that is neither an option nor an option's value.
  local command="" library=() i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --library)
        library=(--library "${COMP_WORDS[i + 1]/#\~\//$HOME/}")
        ((i++))
        ;;
)txt";

// Finishes the loop, completes global options or command names while no command has been typed
// yet, and opens the case on the command that the per-command option arms fill in.
constexpr std::string_view kBashNoCommand = R"txt(      -*) ;;
      *) [[ -z $command ]] && command=$word ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$global_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return
  fi

  local options=""
  case $command in
)txt";

// Closes the option case, offers those options plus --library when the current word starts with
// "-", and opens the case that completes a command's arguments.
constexpr std::string_view kBashOptions = R"txt(  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options --library" -- "$cur")
    return
  fi
  case $command in
)txt";

constexpr std::string_view kBashDirectory = R"txt(      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
)txt";

// Reads the folders listing line by line and strips the " (this folder only)" suffix, so a folder
// name with spaces or glob characters is matched by prefix as written.
constexpr std::string_view kBashRegistered =
    R"txt(      # The registered folders, as `tarnwick-cli folders` lists them. Compared
      # as plain text: a folder's name is never expanded as compgen -W would.
      local folder
      COMPREPLY=()
      while IFS= read -r folder; do
        folder=${folder% (this folder only)}
        [[ $folder == "$cur"* ]] && COMPREPLY+=("$folder")
      done < <(tarnwick-cli "${library[@]}" folders 2>/dev/null)
      compopt -o filenames 2>/dev/null
      ;;
)txt";

// Any other command completes nothing. The closing lines end the function and bind it to
// tarnwick-cli.
constexpr std::string_view kBashTail = R"txt(    *) COMPREPLY=() ;;
  esac
}
complete -F _tarnwick_cli tarnwick-cli
)txt";

// ---- roff ---------------------------------------------------------------------------------

// Text set as it reads: hyphens as minus signs (options are typed with them)
// and backslashes escaped.
std::string roff_escaped(std::string_view text) {
  // For example, "a-b\c" becomes "a\-b\ec": \e prints a backslash and \- a minus sign.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A line of text that roff never takes for a request.
std::string roff_line(std::string text) {
  // In roff, a line starting with "." or "'" is a request; the zero-width \& in front makes it
  // print as text.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) text.insert(0, "\\&");
  return text + "\n";
}

// A table sentence in roff: *word* in bold, <word> in italics.
std::string roff_sentence(std::string_view text) {
  // An asterisk toggles bold on and off, "<" switches to italics and ">" back to roman. The
  // markers are dropped, and the plain text between them is escaped before the font change is
  // added. For example, "Use *--json* for <N>" gives "Use \fB\-\-json\fR for \fIN\fR".
  std::string out;
  std::string plain;
  bool bold = false;
  for (const char c : text) {
    const char* font = nullptr;
    if (c == '*') {
      font = bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else if (c == '<') {
      font = "\\fI";
    } else if (c == '>') {
      font = "\\fR";
    }
    if (!font) {
      plain += c;
      continue;
    }
    out += roff_escaped(plain) + font;
    plain.clear();
  }
  return out + roff_escaped(plain);
}

// A usage word: options in bold, placeholders (FOLDER, N) in italics, the
// brackets around optional parts in roman.
std::string roff_usage_word(std::string_view word) {
  std::string open;
  std::string close;
  while (!word.empty() && word.front() == '[') {
    open += '[';
    word.remove_prefix(1);
  }
  while (!word.empty() && word.back() == ']') {
    close += ']';
    word.remove_suffix(1);
  }
  // A word made only of capital letters counts as a placeholder; anything else, such as "--json"
  // or a lower-case argument, is set in bold. For example, "[--limit" gives "[\fB\-\-limit\fR",
  // and "N]" gives "\fIN\fR]".
  const bool placeholder =
      !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
  const char* font = placeholder ? "\\fI" : "\\fB";
  return open + font + roff_escaped(word) + "\\fR" + close;
}

std::string roff_command(const Command& command) {
  // A .TP tagged paragraph: the tag line is the bold command name followed by its usage words, and
  // each manual sentence follows on its own line.
  std::string line = ".TP\n\\fB" + roff_escaped(command.name) + "\\fR";
  for (const std::string_view word : words_of(command.usage)) line += " " + roff_usage_word(word);
  line += "\n";
  for (const std::string_view sentence : command.manual) line += roff_line(roff_sentence(sentence));
  return line;
}

constexpr std::string_view kManualHead = R"txt(.SH NAME
tarnwick-cli \- search and ask your own documents from the terminal
.SH SYNOPSIS
.B tarnwick-cli
.RB [ \-\-library
.IR PATH ]
.I COMMAND
.RI [ ARGS ]
.br
.B tarnwick-cli
.BR \-\-help " | " \-\-version
.SH DESCRIPTION
.B tarnwick-cli
works on the same library and settings as the Tarnwick Documents window, so that a
machine without a desktop can register folders, read them, search them and ask them
questions.
Every supported file in a registered folder is read (plain text and Markdown, source
code, CSV and TSV, HTML, RTF, DOCX, PPTX, EPUB and PDF), split into passages that keep
their nearest heading and page, and kept in one SQLite database with its own index.
.PP
Results go to standard output; one error line goes to standard error.
The tool never changes the settings; the window's settings dialog does.
.SH COMMANDS
)txt";

constexpr std::string_view kManualOptions = R"txt(.SH OPTIONS
.TP
.BI \-\-library " PATH"
Use this database file instead of the usual library.
.TP
.B \-\-json
)txt";

constexpr std::string_view kManualTail = R"txt(.TP
.BR \-h ", " \-\-help
Show a short summary of the commands and options.
.TP
.B \-\-version
Show the version.
.PP
Options may come before or after the command.
An argument after
.B \-\-
is never taken for an option.
.SH EXIT STATUS
.TP
.B 0
Success.
.TP
.B 1
Failure; the reason is on standard error.
.TP
.B 2
Bad usage: an unknown command or option, or a missing or extra argument.
.SH ENVIRONMENT
.TP
.B HOME
The support directory lies under it.
.TP
.B TWKD_BRAND
The brand profile to use (default
.IR tarnwick ).
.SH FILES
.TP
.I ~/.config/tarnwick-documents/library.sqlite3
The library database, shared with the window and the agent server.
.TP
.I ~/.config/tarnwick-documents/settings.json
The settings, written by the window.
The OpenRouter key is kept in the system keyring instead.
.TP
.I ~/.config/tarnwick-documents/debug.log
A short diagnostic log, emptied when it passes 2 MB.
.SH EXAMPLES
.nf
tarnwick-cli add ~/Documents
tarnwick-cli scan
tarnwick-cli find "foreign key constraint" \-\-limit 5
tarnwick-cli ask "How do I vacuum a table?"
tarnwick-cli \-\-library /tmp/papers.sqlite3 status \-\-json
.fi
.SH SEE ALSO
.BR tarnwick-documents " (the window; " "tarnwick-documents \-\-mcp" " starts the MCP agent server)"
)txt";

}  // namespace

std::string bash_completion() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.emplace_back(c.name);
  // Joined with " | ", the value options form one bash case pattern such as "--limit |
  // --passages", which is used twice below.
  const std::string values = joined(value_options(), " | ", " | ");

  std::string out(kBashHead);
  out += "  local commands=\"" + joined(names, " ", " ") + "\"\n";
  out += "  local global_options=\"--library --help --version\"\n\n";
  // After --library, file names are completed; after a value option nothing is offered, because
  // the next word is the number the user types.
  out += "  case $prev in\n    --library)\n      compopt -o filenames 2>/dev/null\n";
  out += "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n      return\n      ;;\n";
  out += "    " + values + ")\n      COMPREPLY=()\n      return\n      ;;\n  esac\n";
  out += kBashFindCommand;
  // Inside the command-finding loop, the word after a value option is skipped, so in "--limit 5
  // find" the 5 is not taken for the command.
  out += "      " + values + ") ((i++)) ;;\n";
  out += kBashNoCommand;
  for (const auto& c : commands()) {
    const auto flags = shown_options(c);
    // A command whose usage shows no option gets no arm, and its options stay "".
    if (!flags.empty())
      out += "    " + std::string(c.name) + ") options=\"" + joined(flags, " ", " ") + "\" ;;\n";
  }
  out += kBashOptions;
  // Each argument-completion arm is written only when some command asks for that kind of
  // completion.
  if (const auto dirs = names_completing(ArgumentCompletion::kDirectory); !dirs.empty()) {
    out += "    " + joined(dirs, " | ", " | ") + ")\n" + std::string(kBashDirectory);
  }
  if (const auto registered = names_completing(ArgumentCompletion::kRegisteredFolder);
      !registered.empty()) {
    out += "    " + joined(registered, " | ", " | ") + ")\n" + std::string(kBashRegistered);
  }
  return out + std::string(kBashTail);
}

std::string manual_page() {
  // The .TH header carries the page title, section 1 and a version string built from
  // shell::kVersion.
  std::string out = ".TH TARNWICK-CLI 1 \"December 2026\" \"tarnwick-documents " +
                    std::string(shell::kVersion) + "\" \"User Commands\"\n";
  out += kManualHead;
  for (const auto& c : commands()) out += roff_command(c);
  out += kManualOptions;
  std::vector<std::string> json;
  // kManualOptions ends with the .B --json tag, so this sentence becomes its body. It names, in
  // bold, the commands whose usage shows --json, joined as "a, b or c".
  for (const auto& c : commands()) {
    if (shows(c, "--json")) json.push_back("\\fB" + roff_escaped(c.name) + "\\fR");
  }
  out +=
      "Print the result of " + joined(json, ", ", " or ") + "\nas one line of JSON, for scripts.\n";
  return out + std::string(kManualTail);
}

}  // namespace tarnwick::cli
