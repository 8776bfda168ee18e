/*
 * Carries out each command against the library that run opened. Each handler reads its checked
 * inputs from Invocation, calls the library and prints either one line of JSON built by the mcp
 * helpers or text through print_text. Folder arguments are matched against the registered folders
 * both as typed and in the resolved form, so remove accepts either spelling. A refusal the handler
 * can name is one line on standard error with status 1; every other path returns 0.
 */
#include "cli/handlers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/scan_progress.h"
#include "cli/terminal.h"
#include "core/answer/coverage.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/library/live_index.h"
#include "core/readers/skip_reason.h"
#include "core/search/search.h"
#include "mcp/presentation.h"

namespace tarnwick::cli {
namespace {

using mcp::Json;

// One line per result keeps the output easy for scripts that read line by line.
void print_json(const Json& value) { std::cout << core::json::one_line(value) << "\n"; }

// Writes `text` for a person: terminal-safe, query terms in bold where the
// style asks, and always ending with a line feed.
void print_text(const std::string& text, const std::vector<std::string>& terms = {}) {
  // Style::for_stdout decides whether terms are bolded; an empty term list bolds nothing.
  std::string out = emphasized(text, terms, Style::for_stdout());
  if (out.empty() || out.back() != '\n') out += '\n';
  std::cout << out;
}

// A folder path as `add` stores it: "~" expanded, absolute, links and dot
// parts resolved, without a trailing separator.
std::string resolved_folder(const std::string& path) {
  std::string expanded = path;
  // Only "~" alone and a "~/" prefix are expanded, so "~user" is left as typed. Without HOME the
  // tilde stays. With HOME=/home/x, "~/notes" becomes "/home/x/notes".
  if (expanded == "~" || expanded.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) expanded = std::string(home) + expanded.substr(1);
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(expanded, ec);
  // If no absolute path can be formed, the input comes back unchanged.
  if (ec) return path;
  const auto canonical = std::filesystem::weakly_canonical(p, ec);
  // weakly_canonical resolves links in the part of the path that exists, with lexical
  // normalisation as the fallback. Trailing slashes are then dropped, but a lone "/" is kept.
  std::string out = (ec ? p.lexically_normal() : canonical).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The registered folder `given` names: as typed, or in the form `add` stores.
std::optional<std::string> registered_folder(core::Library& library, const std::string& given) {
  // The spelling as typed is tried before the resolved one. The result is always the path the
  // library holds, not the caller's spelling.
  const std::string resolved = resolved_folder(given);
  for (const auto& wanted : {given, resolved}) {
    for (const auto& [path, recursive] : library.folders()) {
      if (path == wanted) return path;
    }
  }
  return std::nullopt;
}

// A skipped file's line: its path, the reason in words and the error itself.
std::string skipped_line(const core::DocumentRow& d) {
  // A missing error reads as empty, so the line then has no parenthesised part.
  const std::string error = d.error.value_or("");
  std::string line = d.path + ": " + core::skip_reason_words(d.path, error);
  if (!error.empty()) line += " (" + error + ")";
  return line;
}

}  // namespace

// The library refuses paths that are not folders. After a successful add, the stored spelling is
// looked up, falling back to the resolved form if the lookup finds nothing.
int add_folder(const Invocation& call) {
  const std::string& given = call.args.positional[0];
  // The folder is recursive unless --this-folder-only was given.
  const bool recursive = !call.args.has(Option::kThisFolderOnly);
  if (!call.library.add_folder(given, recursive)) {
    std::cerr << "tarnwick-cli: not a folder: " << terminal_safe(given) << "\n";
    return 1;
  }
  const std::string stored =
      registered_folder(call.library, given).value_or(resolved_folder(given));
  if (call.args.has(Option::kJson)) {
    print_json({{"path", stored}, {"recursive", recursive}});
  } else {
    print_text("Added " + stored + ". Run 'tarnwick-cli scan' to read it.");
  }
  return 0;
}

// A folder that is not registered, in either spelling, is refused before anything is removed.
int remove_folder(const Invocation& call) {
  const std::string& given = call.args.positional[0];
  const auto folder = registered_folder(call.library, given);
  if (!folder) {
    std::cerr << "tarnwick-cli: not a registered folder: " << terminal_safe(given) << "\n";
    return 1;
  }
  const int removed = call.library.remove_folder(*folder);
  if (call.args.has(Option::kJson)) {
    print_json({{"path", *folder}, {"documents_removed", removed}});
  } else {
    print_text("Removed " + *folder + " and " + core::group_digits(removed) + " documents.");
  }
  return 0;
}

int list_folders(const Invocation& call) {
  const auto folders = call.library.folders();
  if (call.args.has(Option::kJson)) {
    print_json(mcp::folders_json(folders));
    return 0;
  }
  // With no folders, the hint is printed and the loop below does nothing.
  if (folders.empty()) print_text("No folders yet. Add one with: tarnwick-cli add DIR");
  for (const auto& [path, recursive] : folders) {
    print_text(path + (recursive ? "" : " (this folder only)"));
  }
  return 0;
}

int scan_folders(const Invocation& call) {
  // With --json only the result is written.
  const bool json = call.args.has(Option::kJson);
  // The progress printer exists only for text output; isatty tells it whether standard output is a
  // terminal.
  std::optional<ScanProgress> printer;
  if (!json) printer.emplace(isatty(STDOUT_FILENO) == 1);
  // The same callback serves both scan and backfill_embeddings, and with --json it does nothing.
  const auto report = [&printer](const core::Progress& p) {
    if (printer) printer->report(p);
  };
  const auto result = call.library.scan(report, call.args.has(Option::kForce));
  call.library.backfill_embeddings(report);
  if (json) {
    print_json(mcp::scan_json(result));
    return 0;
  }
  // Without --json the printer was created above, so it is present here.
  printer->finish();
  for (const auto& e : result.errors) print_text("  " + e);
  print_text(result.summary_line());
  return 0;
}

int find_passages(const Invocation& call) {
  // The cast to int is exact because run has checked that limit lies within 1 to 50.
  const auto hits = call.library.search(call.text, static_cast<int>(call.limit));
  if (call.args.has(Option::kJson)) {
    print_json(mcp::hits_json(hits, call.text));
  } else {
    print_text(mcp::hits_text(hits, call.text), core::highlight_terms(call.text));
  }
  return 0;
}

int ask_question(const Invocation& call) {
  // A passages value of 0 becomes nullopt, which leaves the count to the library's setting.
  const auto answer =
      call.library.ask(call.text, call.passages == 0 ? std::nullopt : std::optional(call.passages));
  // A quoted answer says when its passages match little of the question.
  const auto coverage = core::answer_coverage(answer);
  // The coverage note appears only for extractive answers; other backends get an empty note.
  const std::string note = answer.backend == "extractive" ? coverage.note() : "";
  if (call.args.has(Option::kJson)) {
    print_json(mcp::answer_json(answer, coverage, note));
  } else {
    print_text(mcp::answer_text(answer, note), core::highlight_terms(call.text));
  }
  return 0;
}

int show_status(const Invocation& call) {
  const Json status = call.library.status();
  const auto folders = call.library.folders();
  if (call.args.has(Option::kJson)) {
    // Both branches pass the watch state to the status output alongside the status and folders.
    print_json(mcp::status_json(status, folders, core::read_watch_state(call.db)));
  } else {
    const auto watch = core::read_watch_state(call.library.store().db_path());
    print_text(mcp::status_text(status, folders, watch));
  }
  return 0;
}

int list_skipped(const Invocation& call) {
  // Each skipped document becomes an object, with an empty string for an error that is absent.
  const auto skipped = call.library.skipped_documents();
  if (call.args.has(Option::kJson)) {
    Json out = Json::array();
    for (const auto& d : skipped) {
      out.push_back({{"path", d.path}, {"title", d.title}, {"error", d.error.value_or("")}});
    }
    print_json(out);
    return 0;
  }
  if (skipped.empty()) print_text("No skipped files.");
  for (const auto& d : skipped) print_text(skipped_line(d));
  return 0;
}

}  // namespace tarnwick::cli
