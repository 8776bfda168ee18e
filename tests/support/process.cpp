/*
 * Starts a program with fork and execv, with three pipes as its standard streams. The parent then
 * runs one poll loop that writes the input in non-blocking chunks and reads standard output and
 * error until both reach end of file or the deadline passes. The child is always reaped before the
 * result is returned.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::testing {

void exec_in_child(int in_fd, int out_fd, int err_fd, const std::string& program,
                   const std::vector<std::string>& args, const Environment& env) {
  // The pipes carry O_CLOEXEC. The copies dup2 makes on 0, 1 and 2 do not, so only the standard
  // streams stay open across execv.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (const auto& [k, v] : env) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails.
  _exit(127);
}

std::string built_program(const std::string& name) {
#ifdef TWKD_BINARY_DIR
  return std::string(TWKD_BINARY_DIR) + "/" + name;
#else
  return name;
#endif
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    exec_in_child(in_pipe[0], out_pipe[1], err_pipe[1], program, args, options.env);
  }
  // The parent closes the child's ends; otherwise its own copies would stop the outputs from ever
  // reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child that exits without reading its input then makes write fail with EPIPE, and this
  // process is not killed.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, standard input is closed at once, so the child reads end of file.
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = 2;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  while (open_outputs > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    fds[n++] = {out_fd, POLLIN, 0};
    fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Waits at most one second per round, so the deadline is checked again. EINTR only starts
    // another round.
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w =
            write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any error other than EAGAIN, such as a child that closed its input, counts the input as
        // fully written.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written >= options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        // A descriptor set to -1 stays in the poll array on the next round, but poll ignores it.
        if (fds[i].fd == out_fd) out_fd = -1; else err_fd = -1;
        --open_outputs;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Reaps the child in every case, including after SIGKILL.
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tarnwick::testing
