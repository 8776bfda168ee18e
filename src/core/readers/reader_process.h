#pragma once
// One running reader helper, as the pool drives it: started without a shell,
// talked to over a socket pair in the framed format of reader_protocol.h, and
// ended (killed and reaped) with its owner. Internal to the reader pool.
//
// Not thread-safe: one thread at a time uses a helper (the pool hands each to
// one reading thread).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/readers/extract.h"
#include "core/readers/reader_options.h"
#include "core/readers/reader_protocol.h"

namespace tarnwick::core {

class ReaderProcess {
 public:
  // Starts the helper and waits for its greeting. Throws
  // Error("ReaderUnavailable") with "the reader could not start: ..." when it
  // cannot be spawned, does not greet within the quiet limit, quits first, or
  // speaks another version of the frames.
  static std::unique_ptr<ReaderProcess> start(const ReaderOptions& options);
  // Kills the helper if it still runs and reaps it.
  ~ReaderProcess();
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // What one read came to.
  struct Outcome {
    std::optional<Extracted> extracted;  // the helper's answer
    std::string stopped;                 // else why the helper is gone ("it crashed ...")
    bool never_asked = false;            // it was gone before the request reached it
    bool cancelled = false;              // `cancelled` said stop: the helper was ended
  };
  // Asks the helper to read the file and waits for the answer. After an
  // outcome without `extracted` the helper is gone and must not be reused.
  // `options` carries the byte limit, whether to recognise scanned pages, a
  // callback for each page recognised and a cancel test asked while waiting.
  Outcome read(const std::filesystem::path& path, const ExtractOptions& options,
               std::uint32_t cpu_seconds);

  pid_t pid() const { return pid_; }

 private:
  ReaderProcess(pid_t pid, int socket, const ReaderOptions& options);
  // Waits for the next whole frame; nothing when the helper is gone or went
  // quiet (then `stopped_` says why and it has been reaped).
  std::optional<Frame> next_frame(std::uint32_t cpu_seconds,
                                  const std::function<bool()>& cancelled = {});
  // Kills (when still needed) and reaps the helper; returns why it ended.
  std::string end(std::uint32_t cpu_seconds, bool kill_first);
  // The helper's processor time so far in clock ticks, or -1.
  long long cpu_ticks() const;

  pid_t pid_ = -1;
  int socket_ = -1;
  bool reaped_ = false;
  ReaderOptions options_;
  FrameReader frames_;
  std::string chunk_;  // what one receive may take
  std::string stopped_;
  bool cancelled_ = false;  // the last wait ended because the scan was cancelled
};

}  // namespace tarnwick::core
