/*
 * Starts a program with pipes on its standard input and output and its standard error sent to a
 * file, then lets a test write input, read output line by line against a deadline, wait for or
 * kill the process, and read its peak resident memory. Output is gathered in buffer_, so one read
 * can serve several read_line calls. The destructor closes both pipes and, unless the process was
 * already reaped, kills it with SIGKILL and waits.
 */
#include "support/child.h"

#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::string& stderr_path) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these descriptors and the stderr file from staying open under their own
  // numbers in the program that is executed.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) throw std::runtime_error("cannot open " + stderr_path);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    exec_in_child(in_pipe[0], out_pipe[1], err_fd, program, args, env);
  }
  ::close(err_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  close_input();
  if (out_ >= 0) ::close(out_);
  if (!reaped_) kill_and_wait(SIGKILL);
}

// Loops over partial writes and retries on EINTR; returns false on any other error or once input
// has been closed.
bool Child::write(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    const ssize_t w = ::write(in_, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return in_ >= 0;
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// A complete buffered line is returned even after output has closed; a trailing partial line stays
// in buffer_, and nullopt comes on the deadline or at end of file.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, where the remaining time is measured again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::read(out_, buf, sizeof buf);
    if (r > 0) {
      buffer_.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(out_);
      out_ = -1;
    }
  }
}

// Returns the raw waitpid status, or 0 if the process was already reaped.
int Child::kill_and_wait(int signal) {
  int status = 0;
  if (reaped_) return status;
  ::kill(pid_, signal);
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return status;
}

// Polls every 10 ms: the exit code on normal exit, -1 if a signal ended it, nullopt on timeout or
// if already reaped.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Reads VmHWM from the process's status file, skipping the rest of each other line; returns 0 if
// no such entry is found.
long Child::peak_rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace tarnwick::testing
