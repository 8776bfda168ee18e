#pragma once
// ReaderPool: reads files the way `extract` does, but hands the formats that
// third-party libraries parse (PDF, DOCX, PPTX, EPUB) to helper processes of
// our own (`tarnwick-reader`), so that a crash, a hang or a runaway allocation
// inside those libraries fails one file instead of ending the program.
//
// Helpers start when first needed, one per thread reading at the same time,
// and are reused across files until the pool ends; each runs under resource
// limits and, where the kernel offers it, a system-call filter. Plain text,
// HTML, CSV and RTF are read in-process by our own code.
//
// Thread-safety: `extract` may be called from several threads at once; each
// call has a helper to itself while it reads. The pool must outlive those
// calls. Destroying it ends every helper.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/types.h"
#include "core/readers/extract.h"
#include "core/readers/reader_options.h"

namespace tarnwick::core {

class ReaderProcess;

// The error texts of a file whose helper failed start with this.
inline constexpr std::string_view kReaderStopped = "the reader stopped: ";

class ReaderPool {
 public:
  explicit ReaderPool(ReaderOptions options = {});
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // True for the formats read in a helper.
  static bool reads_in_helper(const std::filesystem::path& path);

  // The file read as `extract(path, max_bytes)` reads it. When its helper
  // crashes, passes a limit or stops answering, the result has no blocks, a
  // title from the file name and the error "the reader stopped: ..." naming
  // the signal or the limit; that helper is replaced by the next call.
  // Throws Error(ErrorKind::kReaderUnavailable, "the reader could not start: ...") when
  // no helper can be started (the program missing, say); once that happened,
  // the pool answers every later call the same way without trying again.
  Extracted extract(const std::filesystem::path& path, std::uint64_t max_bytes);
  // The same with a scan's options: text recognition of scanned pages runs in
  // the helper, which reports each page through `options.on_recognising`; when
  // `options.cancelled` turns true while it reads, the helper is ended and the
  // file comes back with the error kRecognitionStopped.
  Extracted extract(const std::filesystem::path& path, const ExtractOptions& options);

 private:
  std::unique_ptr<ReaderProcess> acquire();
  void release(std::unique_ptr<ReaderProcess> helper);
  std::uint32_t cpu_seconds_for(const std::filesystem::path& path, bool recognise) const;

  const ReaderOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReaderProcess>> idle_;  // guarded by mutex_
  std::optional<std::string> start_failure_;          // guarded by mutex_
};

}  // namespace tarnwick::core
