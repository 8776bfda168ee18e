#include "core/readers/reader_pool.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/error.h"
#include "core/readers/extract.h"
#include "core/readers/reader_process.h"
#include "core/readers/reader_support.h"

namespace tarnwick::core {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;
// Processor time a scan's text recognition may add: each of the pages it
// reads at most (200) within its time limit (30 s).
constexpr std::uint64_t kRecognitionCpuSeconds = 200 * 30;

}  // namespace

ReaderPool::ReaderPool(ReaderOptions options) : options_(std::move(options)) {}

ReaderPool::~ReaderPool() = default;

bool ReaderPool::reads_in_helper(const std::filesystem::path& path) {
  const std::string ext = path_extension(path).value_or("");
  return ext == ".pdf" || ext == ".docx" || ext == ".pptx" || ext == ".epub";
}

Extracted ReaderPool::extract(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ExtractOptions options;
  options.max_bytes = max_bytes;
  return extract(path, options);
}

Extracted ReaderPool::extract(const std::filesystem::path& path, const ExtractOptions& options) {
  if (!reads_in_helper(path)) return core::extract(path, options);
  const std::uint32_t cpu_seconds = cpu_seconds_for(path, options.recognise_scans);
  // A helper that died while it waited (the system ran out of memory, say)
  // never saw the request: the file gets one more helper.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<ReaderProcess> helper = acquire();
    ReaderProcess::Outcome outcome = helper->read(path, options, cpu_seconds);
    if (outcome.extracted) {
      release(std::move(helper));
      return std::move(*outcome.extracted);
    }
    if (outcome.never_asked && attempt == 0) continue;
    Extracted stopped;
    stopped.title = failure_title(path);
    stopped.error = outcome.cancelled ? std::string(kRecognitionStopped)
                                      : std::string(kReaderStopped) + outcome.stopped;
    return stopped;
  }
}

std::unique_ptr<ReaderProcess> ReaderPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (start_failure_) fail(ErrorKind::kReaderUnavailable, *start_failure_);
    if (!idle_.empty()) {
      std::unique_ptr<ReaderProcess> helper = std::move(idle_.back());
      idle_.pop_back();
      return helper;
    }
  }
  try {
    return ReaderProcess::start(options_);
  } catch (const Error& e) {
    std::lock_guard lock(mutex_);
    start_failure_ = e.what();
    throw;
  }
}

void ReaderPool::release(std::unique_ptr<ReaderProcess> helper) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(helper));
}

std::uint32_t ReaderPool::cpu_seconds_for(const std::filesystem::path& path,
                                          bool recognise) const {
  struct stat st {};
  const std::uint64_t size =
      ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t mib = size / kMiB;
  std::uint64_t seconds = options_.cpu_seconds + mib * options_.cpu_seconds_per_mib;
  // Recognising a scan may take each of its pages' time limit.
  if (recognise) seconds += kRecognitionCpuSeconds;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, 24 * 3600));
}

}  // namespace tarnwick::core
