#pragma once
// Runs a child process with arguments passed one by one (no shell), feeds it
// standard input, and collects its output and exit status. For whole-program tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Variables to set (value) or unset (nullopt) in a child's environment.
using Environment = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::string input;  // written to standard input, then closed
  Environment env;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// In a freshly forked child: makes the three descriptors its standard streams,
// applies `env` and executes `program` with `args` one by one (no shell).
// Never returns; exits with 127 when the program cannot be started.
[[noreturn]] void exec_in_child(int in_fd, int out_fd, int err_fd, const std::string& program,
                                const std::vector<std::string>& args, const Environment& env);

// A built program of this build tree (e.g. "tarnwick-documents").
std::string built_program(const std::string& name);

}  // namespace tarnwick::testing
