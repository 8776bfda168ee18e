#pragma once
// Which page of which PDF text recognition is reading, for a scan's progress:
// the threads that read files write it, the scanning thread shows it while it
// waits for such a file. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::core {

class RecognitionProgress {
 public:
  // (the page's place among the document's pages to recognise, their number)
  using Pages = std::pair<int, int>;

  void set(const std::string& path, int current, int total) {
    std::lock_guard lock(mutex_);
    pages_[path] = {current, total};
  }
  // Where the recognition of `path` stands, if it has begun.
  std::optional<Pages> get(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(path);
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    pages_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Pages> pages_;  // guarded by mutex_
};

}  // namespace tarnwick::core
