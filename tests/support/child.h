#pragma once
// A child program driven line by line: for whole-process tests that must act
// between requests (hold a lock, kill the child, read its memory use). The
// child's standard error goes to a file the test can read afterwards.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

class Child {
 public:
  // Starts `program` with `args` (no shell); `env` entries are set (value) or
  // unset (nullopt) on top of this process's environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env,
        const std::string& stderr_path = "/dev/null");
  // Kills the child if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `text` to the child's standard input; false when it is closed.
  bool write(const std::string& text);
  void close_input();
  // The next line of standard output without its line feed, or nothing when
  // the output ended or `timeout` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends a signal; waits for the exit and gives the raw wait status.
  int kill_and_wait(int signal);
  // Waits up to `timeout` for the exit; the exit code, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The child's peak resident memory so far in KiB (VmHWM), 0 when unknown.
  long peak_rss_kib() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

}  // namespace tarnwick::testing
