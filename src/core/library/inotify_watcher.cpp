// FolderWatcher on Linux: one inotify descriptor with one watch per directory,
// and an eventfd that wakes a waiting thread.

#include "core/base/error.h"
#include "core/library/folder_watcher.h"

#ifdef __linux__

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace tarnwick::core {
namespace {

// Everything that can change what a scan of the directory would find. Links
// are not followed: a watched path is always a real directory.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Room for many events per read; each event is a header plus its name.
constexpr std::size_t kReadBuffer = 64 * 1024;

// Keeps two maps, path to watch descriptor and back, that stay each other's inverse; wait polls
// the inotify descriptor and the eventfd together.
class InotifyWatcher final : public FolderWatcher {
 public:
  explicit InotifyWatcher(std::size_t max_watches) : max_watches_(max_watches) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) fail(ErrorKind::kOSError, std::string("Cannot watch folders: ") + std::strerror(errno));
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A throwing constructor runs no destructor, so the inotify descriptor is closed here.
    if (wake_fd_ < 0) {
      const int err = errno;
      ::close(fd_);
      fail(ErrorKind::kOSError, std::string("Cannot watch folders: ") + std::strerror(err));
    }
  }

  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  WatchOutcome watch(const std::string& dir) override {
    if (wd_of_.contains(dir)) return WatchOutcome::kWatching;
    // A cap of zero leaves only the system's limit.
    if (max_watches_ != 0 && wd_of_.size() >= max_watches_) return WatchOutcome::kLimitReached;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return errno == ENOSPC ? WatchOutcome::kLimitReached : WatchOutcome::kFailed;
    // The same directory under a new name (moved while watched) keeps its watch.
    if (const auto old = path_of_.find(wd); old != path_of_.end()) wd_of_.erase(old->second);
    path_of_[wd] = dir;
    wd_of_[dir] = wd;
    return WatchOutcome::kWatching;
  }

  void unwatch(const std::string& dir) override {
    const auto it = wd_of_.find(dir);
    if (it == wd_of_.end()) return;
    ::inotify_rm_watch(fd_, it->second);
    path_of_.erase(it->second);
    wd_of_.erase(it);
  }

  std::size_t watched() const override { return wd_of_.size(); }

  std::vector<WatchEvent> wait(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // poll takes an int: the wait is capped at 2^30 ms, and a negative timeout becomes zero,
    // returning at once.
    const int ms = static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    // An interrupted poll is no failure; it simply returns no events.
    if (::poll(fds, 2, std::max(ms, 0)) < 0 && errno != EINTR) {
      fail(ErrorKind::kOSError, std::string("Watching folders failed: ") + std::strerror(errno));
    }
    // Reading the eventfd resets its counter, so a wake is consumed and the next wait blocks
    // again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd_, &n, sizeof n);
    }
    std::vector<WatchEvent> out;
    if (fds[0].revents & POLLIN) drain(out);
    return out;
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  void drain(std::vector<WatchEvent>& out) {
    // Aligned so the first event header can be read in place.
    alignas(inotify_event) char buffer[kReadBuffer];
    for (;;) {
      // The descriptor is non-blocking: once the queue is empty, read fails and draining stops.
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // The step is the header plus len, which counts the name and its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        translate(*e, out);
      }
    }
  }

  void translate(const inotify_event& e, std::vector<WatchEvent>& out) {
    if (e.mask & IN_Q_OVERFLOW) {
      out.push_back({WatchEventKind::kOverflow, ""});
      return;
    }
    const auto dir = path_of_.find(e.wd);
    // Events for a watch that unwatch already removed still arrive, including its IN_IGNORED, and
    // are dropped here.
    if (dir == path_of_.end()) return;  // a watch already dropped
    // IN_IGNORED comes when the kernel drops a watch, such as after its directory is deleted, so
    // both maps forget it.
    if (e.mask & IN_IGNORED) {
      wd_of_.erase(dir->second);
      path_of_.erase(dir);
      return;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      out.push_back({WatchEventKind::kWatchedGone, dir->second});
      return;
    }
    // Events on the watched directory itself carry no name.
    if (e.len == 0) return;
    const std::string path =
        (dir->second.ends_with('/') ? dir->second : dir->second + "/") + e.name;
    // Other directory events, such as attribute changes, are not reported.
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        out.push_back({WatchEventKind::kDirectoryAdded, path});
      } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
        out.push_back({WatchEventKind::kDirectoryRemoved, path});
      }
      return;
    }
    out.push_back({WatchEventKind::kFileChanged, path});
  }

  std::size_t max_watches_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, std::string> path_of_;
  std::unordered_map<std::string, int> wd_of_;
};

}  // namespace

std::unique_ptr<FolderWatcher> make_folder_watcher(std::size_t max_watches) {
  return std::make_unique<InotifyWatcher>(max_watches);
}

}  // namespace tarnwick::core

#else

namespace tarnwick::core {

// Platforms without inotify get a factory that always throws.
std::unique_ptr<FolderWatcher> make_folder_watcher(std::size_t) {
  fail(ErrorKind::kOSError, "Watching folders is not available on this system");
}

}  // namespace tarnwick::core

#endif
