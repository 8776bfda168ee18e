/*
 * Turns argv into Args in one pass. Each word is tried first as a tool option, then as a command
 * option found in kOptionForms; otherwise it becomes the command word or a positional argument, so
 * options may sit before or after the command. A "--" stops option recognition for every word
 * after it. option_flag and option_takes_value read the same table that parse uses, so a flag's
 * spelling and whether a value follows it are set in one place.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <iterator>

namespace tarnwick::cli {
namespace {

struct OptionForm {
  Option option;
  const char* flag;
  bool takes_value;
};

// One row per command option. An Option without a row gets "" from option_flag and false from
// option_takes_value.
constexpr OptionForm kOptionForms[] = {
    {Option::kLimit, "--limit", true},  {Option::kPassages, "--passages", true},
    {Option::kForce, "--force", false}, {Option::kThisFolderOnly, "--this-folder-only", false},
    {Option::kJson, "--json", false},
};

const OptionForm* form_of(const std::string& flag) {
  const auto it = std::find_if(std::begin(kOptionForms), std::end(kOptionForms),
                               [&flag](const OptionForm& f) { return flag == f.flag; });
  return it == std::end(kOptionForms) ? nullptr : it;
}

// Takes an option of the tool itself; false when `arg` is none of them.
bool take_tool_option(const std::string& arg, Args& a, int& i, int argc, char** argv) {
  if (arg == "--help" || arg == "-h") {
    a.help = true;
  } else if (arg == "--version") {
    a.version = true;
  } else if (arg == "--library") {
    // Advancing i consumes the value, so parse's loop carries on after it.
    if (i + 1 >= argc) throw UsageError(arg + " needs a value");
    a.library = argv[++i];
  } else if (arg == "--print-completion") {
    if (i + 1 >= argc) throw UsageError(arg + " needs a value");
    a.print_completion = argv[++i];
  } else if (arg == "--print-man") {
    a.print_man = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

const char* option_flag(Option option) {
  for (const auto& f : kOptionForms) {
    if (f.option == option) return f.flag;
  }
  return "";
}

bool option_takes_value(Option option) {
  for (const auto& f : kOptionForms) {
    if (f.option == option) return f.takes_value;
  }
  return false;
}

std::optional<std::string> Args::value(Option option) const {
  const auto it = options.find(option);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Args parse(int argc, char** argv) {
  Args a;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A second "--" is not special once options are done; it falls through and becomes the command
    // or a positional word.
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && take_tool_option(arg, a, i, argc, argv)) {
      continue;
    } else if (const OptionForm* form = options_done ? nullptr : form_of(arg)) {
      if (form->takes_value && i + 1 >= argc) throw UsageError(arg + " needs a value");
      // A flag stores "", and a repeated option overwrites the earlier entry, so the last value
      // wins. The value is taken as typed, so "--limit --json" stores "--json" as the limit.
      a.options[form->option] = form->takes_value ? argv[++i] : "";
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

}  // namespace tarnwick::cli
