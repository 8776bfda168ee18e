#include "shell/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "shell/paths.h"

namespace tarnwick::shell {

#ifdef _WIN32
constexpr const char* kNewline = "\r\n";
#else
constexpr const char* kNewline = "\n";
#endif

std::string log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {  // moments before the epoch: keep the cut towards the past
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buf;
}

void log(const std::string& message) {
  try {
    ensure_dirs();
    const auto path = log_path();
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > kMaxLogBytes &&
        !ec) {
      std::filesystem::resize_file(path, 0, ec);
    }
    // Owner only: the log names the person's files.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      ::fchmod(fd, st.st_mode & S_IRWXU);
    }
    // One write per line, so that lines of several processes never interleave.
    const std::string line =
        "[" + log_time(std::chrono::system_clock::now()) + "] " + message + kNewline;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
    // The log must never disturb the caller.
  }
}

}  // namespace tarnwick::shell
