/*
 * Runs one helper process and talks to it over a Unix socket pair. `start` spawns the helper with
 * its end of the pair as standard input and accepts it only once a greeting with the matching
 * protocol version arrives. `read` sends one encoded request, then gathers frames until the answer
 * is complete. `next_frame` is the single waiting loop: it feeds received bytes to `frames_` and
 * ends the helper on a cancel, an unreadable frame, a closed socket, or too long without an answer
 * or any processor time used. `end` kills and reaps the helper; `reaped_` keeps any later call,
 * the destructor's included, from waiting on it again.
 */
#include "core/readers/reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/base/error.h"
#include "core/base/lazy_library.h"
#include "core/base/runtime_files.h"

// Passed to posix_spawn, so the helper inherits the program's environment.
extern char** environ;

namespace tarnwick::core {

namespace {

constexpr const char* kProgram = "tarnwick-reader";
// How often a waiting read looks at whether its helper still works.
constexpr int kTickMs = 250;
// Size of `chunk_`, allocated on the first wait and reused; each recv takes at most this much.
constexpr std::size_t kReceiveBytes = 256 * 1024;

[[noreturn]] void unavailable(const std::string& why) {
  fail(ErrorKind::kReaderUnavailable, "the reader could not start: " + why);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  // Rounds up to whole seconds: 30'000 ms gives "30 s", 1'500 ms gives "2 s".
  const auto s = (ms.count() + 999) / 1000;
  return std::to_string(s) + " s";
}

// Why a helper ended, from its wait status, in words for the skipped list.
std::string describe_exit(int status, std::uint32_t cpu_seconds, std::uint64_t memory_mib) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // SIGXCPU comes from the processor-time limit, so it is reported as that limit with the
    // seconds this read allowed.
    if (sig == SIGXCPU) {
      return "it used more than " + std::to_string(cpu_seconds) + " s of processor time";
    }
    const char* abbrev = ::sigabbrev_np(sig);
    const char* text = ::sigdescr_np(sig);
    // sigabbrev_np gives null for a number it does not know, which then reads as "signal 42", say.
    std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
    if (sig == SIGKILL) return "it was killed (" + name + ")";
    return "it crashed with signal " + name + (text ? " (" + std::string(text) + ")" : "");
  }
  if (WIFEXITED(status)) {
    // The helper exits with this status when its memory limit is hit, so it is reported as that
    // limit.
    if (WEXITSTATUS(status) == kReaderExitMemory) {
      return "it needed more than " + std::to_string(memory_mib) + " MiB of memory";
    }
    return "it quit with status " + std::to_string(WEXITSTATUS(status));
  }
  return "it ended unexpectedly";
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  explicit SpawnSetup(int child_socket) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    // The helper talks on its standard input, writes nothing to standard
    // output (an agent server's protocol channel), keeps standard error for
    // diagnostics and inherits no other descriptor of ours.
    ::posix_spawn_file_actions_adddup2(&actions_, child_socket, 0);
    ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // Signals the program ignores or blocks must not carry over: an ignored
    // SIGXCPU would disarm the processor-time limit.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These are set back to their default actions in the helper, whatever the program itself does
    // with them.
    for (int sig : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS, SIGABRT, SIGSYS, SIGTERM, SIGINT,
                    SIGHUP, SIGCHLD}) {
      sigaddset(&defaults, sig);
    }
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::unique_ptr<ReaderProcess> ReaderProcess::start(const ReaderOptions& options) {
  const std::optional<std::filesystem::path> found =
      options.program.empty() ? runtime_file(kProgram) : std::optional(options.program);
  if (!found) unavailable("the program's own folder cannot be told");
  const std::filesystem::path& program = *found;
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of any other program started; dup2 onto descriptor 0 gives
  // the helper a copy without that flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    unavailable(std::string("no socket pair: ") + ::strerror(errno));
  }
  const std::string memory = std::to_string(options.memory_mib);
  std::vector<std::string> args = {program.string(), "--memory-mib", memory};
  if (options.test_faults) args.emplace_back("--test-faults");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = 0;
  {
    // Scoped so that the attributes and file actions are destroyed as soon as the spawn is done.
    const SpawnSetup setup(sv[1]);
    err = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  ::close(sv[1]);
  if (err != 0) {
    ::close(sv[0]);
    unavailable(program.string() + ": " + ::strerror(err));
  }
  // Owned before the greeting is checked, so that a throw from `unavailable` kills and reaps the
  // helper through the destructor.
  std::unique_ptr<ReaderProcess> helper(new ReaderProcess(pid, sv[0], options));
  // No cancel callback here; the 0 only fills in the processor-time text should the helper die on
  // SIGXCPU.
  const std::optional<Frame> frame = helper->next_frame(0);
  if (!frame) unavailable(helper->stopped_ + " before it was ready");
  try {
    const Hello hello = decode_hello(*frame);
    if (hello.version != kReaderProtocolVersion) {
      unavailable(program.string() + " belongs to another version of the program");
    }
  } catch (const FrameError& e) {
    unavailable(std::string("its greeting could not be read (") + e.what() + ")");
  }
  return helper;
}

ReaderProcess::ReaderProcess(pid_t pid, int socket, const ReaderOptions& options)
    : pid_(pid), socket_(socket), options_(options) {}

ReaderProcess::~ReaderProcess() {
  if (!reaped_) end(0, true);
}

ReaderProcess::Outcome ReaderProcess::read(const std::filesystem::path& path,
                                           const ExtractOptions& options,
                                           std::uint32_t cpu_seconds) {
  const std::string request =
      encode_read(path, options.max_bytes, cpu_seconds, options.recognise_scans);
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a vanished helper into an error return instead of SIGPIPE; a partial send
    // resumes from `sent`.
    const ssize_t n = ::send(socket_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Outcome gone;
      // The request did not reach the helper, so `never_asked` lets the pool try once more with a
      // new helper.
      gone.stopped = end(cpu_seconds, true);
      gone.never_asked = true;
      return gone;
    }
    sent += static_cast<std::size_t>(n);
  }
  AnswerReader answer;
  answer.on_progress = options.on_recognising;
  for (;;) {
    std::optional<Frame> frame = next_frame(cpu_seconds, options.cancelled);
    // `next_frame` has already ended the helper and left the reason in `stopped_` and
    // `cancelled_`.
    if (!frame) return Outcome{.stopped = stopped_, .cancelled = cancelled_};
    try {
      // `take` is true once the final frame arrives; progress frames before it go to
      // `on_recognising`.
      if (answer.take(std::move(*frame))) return Outcome{.extracted = std::move(answer).result()};
    } catch (const FrameError& e) {
      end(cpu_seconds, true);
      return Outcome{.stopped = std::string("it sent an answer that could not be read (") +
                                e.what() + ")"};
    }
  }
}

std::optional<Frame> ReaderProcess::next_frame(std::uint32_t cpu_seconds,
                                              const std::function<bool()>& cancelled) {
  using Clock = std::chrono::steady_clock;
  auto quiet_since = Clock::now();
  long long last_cpu = cpu_ticks();
  if (chunk_.empty()) chunk_.resize(kReceiveBytes);
  for (;;) {
    try {
      // Frames already buffered are handed out before waiting, since one recv may carry several.
      if (std::optional<Frame> frame = frames_.next()) return frame;
    } catch (const FrameError& e) {
      end(cpu_seconds, true);
      stopped_ = std::string("it sent an answer that could not be read (") + e.what() + ")";
      return std::nullopt;
    }
    // Checked once per tick, so a cancel takes effect within about 250 ms.
    if (cancelled && cancelled()) {
      end(cpu_seconds, true);
      cancelled_ = true;
      stopped_ = "the scan was cancelled";
      return std::nullopt;
    }
    pollfd p{socket_, POLLIN, 0};
    // An EINTR falls through to the processor-time check below, as a timeout does.
    const int ready = ::poll(&p, 1, kTickMs);
    if (ready < 0 && errno != EINTR) {
      stopped_ = end(cpu_seconds, true);
      return std::nullopt;
    }
    if (ready > 0) {
      const ssize_t n = ::recv(socket_, chunk_.data(), chunk_.size(), 0);
      if (n > 0) {
        frames_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
        quiet_since = Clock::now();
        continue;
      }
      // Zero bytes, or any other error, means the helper's end is closed.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The helper closed its end: it is gone, or about to be.
      stopped_ = end(cpu_seconds, true);
      return std::nullopt;
    }
    // Working means using processor time: a helper that neither answers nor
    // computes is stuck (waiting on something that never comes).
    const long long cpu = cpu_ticks();
    // If /proc cannot be read, `cpu_ticks` keeps giving -1 and only the quiet limit can end the
    // wait: with 30 s, after about 120 quiet ticks.
    if (cpu != last_cpu) {
      last_cpu = cpu;
      quiet_since = Clock::now();
      continue;
    }
    if (Clock::now() - quiet_since >= options_.quiet_limit) {
      end(cpu_seconds, true);
      stopped_ = "it did not answer for " + seconds_text(options_.quiet_limit);
      return std::nullopt;
    }
  }
}

std::string ReaderProcess::end(std::uint32_t cpu_seconds, bool kill_first) {
  // Later calls return whatever reason was last recorded instead of waiting on a process already
  // reaped.
  if (reaped_) return stopped_;
  // Killing a helper that already quit changes nothing of its exit status.
  if (kill_first) ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the exit status is always collected.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ::close(socket_);
  socket_ = -1;
  return describe_exit(status, cpu_seconds, options_.memory_mib);
}

long long ReaderProcess::cpu_ticks() const {
  // Fields 14 and 15 of /proc/<pid>/stat are the user and system processor time in clock ticks;
  // only a change between calls matters.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The name in parentheses may hold spaces; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 (state) to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

}  // namespace tarnwick::core
