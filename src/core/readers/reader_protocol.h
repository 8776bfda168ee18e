#pragma once
// The framed format spoken between the scan and its reader helper
// (`tarnwick-reader`) over a socket pair. Every frame is a 4-byte little-endian
// payload length followed by the payload, whose first byte names the frame's
// kind:
//
//   helper -> scan, once at start:  Hello   u32 version, u8 filtered, note text
//   scan -> helper, per file:       Read    u64 max_bytes, u32 cpu_seconds, u8 recognise, path
//   helper -> scan, per file:       Progress u32 page, u32 pages        (any number, first)
//                                   Title   text
//                                   Block   u32 page (0: none), text   (any number)
//                                   Error   text                       (optional)
//                                   Done    (empty)
//
// Texts are UTF-8 without a terminator; numbers are little-endian. Both sides
// parse with the same FrameReader, which refuses oversized and malformed
// frames instead of trusting a length: a helper that misbehaves costs one file,
// never the program's memory. Plain functions and values; thread-compatible.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/types.h"

namespace tarnwick::core {

// Bumped whenever the frames change, so that a helper left from another
// version is refused at start instead of misread.
inline constexpr std::uint32_t kReaderProtocolVersion = 2;

// The largest payload of one frame, and of all the frames of one answer.
inline constexpr std::uint32_t kMaxFrameBytes = 256u * 1024 * 1024;
inline constexpr std::uint64_t kMaxAnswerBytes = 1024ull * 1024 * 1024;

// The helper's exit status when it needed more memory than its limit allows.
inline constexpr int kReaderExitMemory = 86;

enum class FrameKind : std::uint8_t {
  kHello = 'H',
  kRead = 'R',
  kTitle = 'T',
  kBlock = 'B',
  kError = 'E',
  kDone = 'D',
  kProgress = 'P',
};

// What is wrong with bytes that claim to be frames.
enum class FrameFault {
  kTooLarge,       // a frame, or an answer, past its limit
  kEmpty,          // a payload without its kind byte
  kUnknownKind,    // a kind byte no frame has
  kShortField,     // a payload shorter than its fixed fields
  kTrailingBytes,  // a fixed-size payload with more bytes than its fields
  kBadText,        // a text that is not valid UTF-8
  kBadPage,        // a block page past any real page number
  kOutOfOrder,     // a frame where the exchange does not allow it
};

// "a frame larger than allowed", ... (one table of names).
std::string_view describe_fault(FrameFault fault);

// A failure to parse frames: an Error of kind "ReaderProtocolError" that keeps
// which fault it was.
class FrameError : public Error {
 public:
  explicit FrameError(FrameFault fault)
      : Error(ErrorKind::kReaderProtocolError, std::string(describe_fault(fault))), fault_(fault) {}
  FrameFault fault() const noexcept { return fault_; }

 private:
  FrameFault fault_;
};

struct Frame {
  FrameKind kind = FrameKind::kDone;
  std::string body;  // the payload after its kind byte
};

// The frames' bytes as they go over the wire.
std::string encode_frame(FrameKind kind, std::string_view body = {});
std::string encode_hello(bool filtered, std::string_view note);
std::string encode_read(const std::filesystem::path& path, std::uint64_t max_bytes,
                        std::uint32_t cpu_seconds, bool recognise = false);
// One Progress frame: the page being recognised (from 1) of `pages`.
std::string encode_progress(std::uint32_t page, std::uint32_t pages);
// One Block frame.
std::string encode_block(const Block& block);
// Title, blocks, error and done for one file's result.
std::string encode_answer(const Extracted& extracted);

// Cuts a byte stream into frames. Feed it what arrives, in pieces of any size,
// and take whole frames as they complete. Not thread-safe.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole frame, or nothing until more bytes arrive. Throws
  // FrameError for a length past kMaxFrameBytes, an empty payload or an
  // unknown kind; the reader is unusable afterwards.
  std::optional<Frame> next();
  // Bytes fed but not yet taken as frames.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

struct Hello {
  std::uint32_t version = 0;
  bool filtered = false;
  std::string note;
};
struct ReadRequest {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  std::uint32_t cpu_seconds = 0;
  bool recognise = false;  // recognise the text of scanned pages
};

// The fields of a Hello or Read frame. Throw FrameError (kOutOfOrder for a
// frame of another kind).
Hello decode_hello(const Frame& frame);
ReadRequest decode_read(const Frame& frame);

// Puts one file's answer together from its frames: a title, blocks, at most
// one error, then done. Not thread-safe.
class AnswerReader {
 public:
  // Told of each Progress frame before the answer's title (page, pages).
  std::function<void(int, int)> on_progress;
  // Takes the next frame; true once the answer is complete. Throws FrameError
  // for a frame out of order, a malformed field or an answer past
  // kMaxAnswerBytes.
  bool take(Frame frame);
  // The complete answer (valid once take gave true).
  Extracted result() &&;

 private:
  Extracted answer_;
  bool titled_ = false;
  bool done_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace tarnwick::core
