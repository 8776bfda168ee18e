/*
 * Encodes and decodes the frames exchanged with the reader helper: each frame is a little-endian
 * length, a kind byte and a body. FrameReader cuts incoming bytes into whole frames. The Fields
 * cursor reads a body's fixed fields from the front and takes a text or the raw bytes last.
 * AnswerReader accepts one file's answer frame by frame and enforces the order progress, title,
 * blocks or one error, then done. Every problem throws a FrameError that names its fault.
 */
#include "core/readers/reader_protocol.h"

#include <array>
#include <utility>

#include "core/base/utf8.h"

namespace tarnwick::core {

namespace {

// The highest page a block may name: far past any real document.
constexpr std::uint32_t kMaxPage = 100'000'000;

// Little-endian: 0x01020304 goes out as the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the fixed fields of a payload from the front.
class Fields {
 public:
  explicit Fields(std::string_view body) : rest_(body) {}
  // Each call consumes its bytes, so the calling order must match the order of the fields on the
  // wire.
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  // The rest of the payload as a text, which must be valid UTF-8.
  std::string text() {
    if (!utf8::valid(rest_)) throw FrameError(FrameFault::kBadText);
    return std::string(std::exchange(rest_, {}));
  }
  // Like text() but without the UTF-8 check; decode_read uses it for paths, which may be any
  // bytes.
  std::string bytes() { return std::string(std::exchange(rest_, {})); }
  void end() const {
    if (!rest_.empty()) throw FrameError(FrameFault::kTrailingBytes);
  }

 private:
  // Assembles the first `size` bytes least significant first: 01 02 00 00 read as u32 gives 0x0201
  // = 513.
  std::uint64_t number(std::size_t size) {
    if (rest_.size() < size) throw FrameError(FrameFault::kShortField);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
    }
    rest_.remove_prefix(size);
    return v;
  }
  std::string_view rest_;
};

// The fields of a frame that must be of `kind`; a frame of another kind is
// out of order.
Fields fields_of(const Frame& frame, FrameKind kind) {
  if (frame.kind != kind) throw FrameError(FrameFault::kOutOfOrder);
  return Fields(frame.body);
}

// Byte values outside the enum match no case and fall through to false.
bool known_kind(unsigned char kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::kHello:
    case FrameKind::kRead:
    case FrameKind::kTitle:
    case FrameKind::kBlock:
    case FrameKind::kError:
    case FrameKind::kDone:
    case FrameKind::kProgress:
      return true;
  }
  return false;
}

}  // namespace

// Searches the table one entry at a time; a fault value missing from the table gets the generic
// name.
std::string_view describe_fault(FrameFault fault) {
  static constexpr std::array<std::pair<FrameFault, std::string_view>, 8> kNames = {{
      {FrameFault::kTooLarge, "a frame larger than allowed"},
      {FrameFault::kEmpty, "a frame without a kind"},
      {FrameFault::kUnknownKind, "a frame of an unknown kind"},
      {FrameFault::kShortField, "a frame shorter than its fields"},
      {FrameFault::kTrailingBytes, "a frame longer than its fields"},
      {FrameFault::kBadText, "a text that is not valid UTF-8"},
      {FrameFault::kBadPage, "a page number out of range"},
      {FrameFault::kOutOfOrder, "a frame out of order"},
  }};
  for (const auto& [f, name] : kNames) {
    if (f == fault) return name;
  }
  return "a malformed frame";
}

std::string encode_frame(FrameKind kind, std::string_view body) {
  std::string out;
  out.reserve(5 + body.size());
  // The length counts the kind byte as well: an empty body gives length 1, and the whole frame is
  // 5 bytes.
  put_u32(out, static_cast<std::uint32_t>(body.size() + 1));
  out.push_back(static_cast<char>(kind));
  out.append(body);
  return out;
}

std::string encode_hello(bool filtered, std::string_view note) {
  std::string body;
  put_u32(body, kReaderProtocolVersion);
  body.push_back(filtered ? 1 : 0);
  body.append(note);
  return encode_frame(FrameKind::kHello, body);
}

std::string encode_read(const std::filesystem::path& path, std::uint64_t max_bytes,
                        std::uint32_t cpu_seconds, bool recognise) {
  std::string body;
  put_u64(body, max_bytes);
  put_u32(body, cpu_seconds);
  body.push_back(recognise ? 1 : 0);
  body.append(path.native());
  return encode_frame(FrameKind::kRead, body);
}

std::string encode_progress(std::uint32_t page, std::uint32_t pages) {
  std::string body;
  put_u32(body, page);
  put_u32(body, pages);
  return encode_frame(FrameKind::kProgress, body);
}

// Builds the frame by hand so the page number and the text are not first copied into a separate
// body. For text "ab" on page 3: length 7 (kind + 4 page bytes + 2), so the bytes are 07 00 00 00
// 'B' 03 00 00 00 'a' 'b'.
std::string encode_block(const Block& block) {
  std::string out;
  out.reserve(9 + block.text.size());
  put_u32(out, static_cast<std::uint32_t>(block.text.size() + 5));
  out.push_back(static_cast<char>(FrameKind::kBlock));
  // A block without a page goes out as page 0, which AnswerReader::take reads back as no page.
  put_u32(out, block.page ? static_cast<std::uint32_t>(*block.page) : 0);
  out.append(block.text);
  return out;
}

std::string encode_answer(const Extracted& extracted) {
  std::string out = encode_frame(FrameKind::kTitle, extracted.title);
  for (const Block& block : extracted.blocks) out += encode_block(block);
  // The reply order here (title, blocks, error, done) is the order AnswerReader::take accepts.
  if (extracted.error) out += encode_frame(FrameKind::kError, *extracted.error);
  out += encode_frame(FrameKind::kDone);
  return out;
}

void FrameReader::feed(std::string_view bytes) {
  // Drop what was taken before growing, so the buffer holds at most one
  // partial frame and what just arrived.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Example: with 100 bytes buffered and start_ at 60, the 60 bytes already taken are dropped
    // before appending.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Frame> FrameReader::next() {
  const std::string_view avail = std::string_view(buffer_).substr(start_);
  // Fewer than 4 bytes cannot hold a length yet, so the method waits for more.
  if (avail.size() < 4) return std::nullopt;
  Fields header(avail.substr(0, 4));
  const std::uint32_t length = header.u32();
  // The limit is checked before the whole frame arrives, so a huge claimed length is refused
  // without buffering toward it.
  if (length > kMaxFrameBytes) throw FrameError(FrameFault::kTooLarge);
  if (length == 0) throw FrameError(FrameFault::kEmpty);
  // length >= 1 here, so avail[4] exists once this check passes.
  if (avail.size() - 4 < length) return std::nullopt;
  const auto kind = static_cast<unsigned char>(avail[4]);
  if (!known_kind(kind)) throw FrameError(FrameFault::kUnknownKind);
  Frame frame{static_cast<FrameKind>(kind), std::string(avail.substr(5, length - 1))};
  start_ += 4 + length;
  // Resetting when every byte has been taken keeps the buffer from growing across frames that end
  // exactly at its end.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frame;
}

Hello decode_hello(const Frame& frame) {
  Fields f = fields_of(frame, FrameKind::kHello);
  // A braced list reads the fields in wire order.
  return Hello{.version = f.u32(), .filtered = f.u8() != 0, .note = f.text()};
}

ReadRequest decode_read(const Frame& frame) {
  Fields f = fields_of(frame, FrameKind::kRead);
  ReadRequest request;
  request.max_bytes = f.u64();
  request.cpu_seconds = f.u32();
  request.recognise = f.u8() != 0;
  // The path is the last field, so it takes all remaining bytes, matching the native() bytes
  // appended by encode_read.
  request.path = f.bytes();
  return request;
}

bool AnswerReader::take(Frame frame) {
  if (done_) throw FrameError(FrameFault::kOutOfOrder);
  // Adds 5 for the kind byte and the 4-byte length prefix, so the limit covers the bytes received
  // on the wire.
  bytes_ += frame.body.size() + 5;
  if (bytes_ > kMaxAnswerBytes) throw FrameError(FrameFault::kTooLarge);
  // A title first, then blocks, at most one error, then done.
  const bool after_error = answer_.error.has_value();
  Fields f(frame.body);
  switch (frame.kind) {
    case FrameKind::kTitle:
      if (titled_) throw FrameError(FrameFault::kOutOfOrder);
      answer_.title = f.text();
      titled_ = true;
      return false;
    case FrameKind::kBlock: {
      if (!titled_ || after_error) throw FrameError(FrameFault::kOutOfOrder);
      const std::uint32_t page = f.u32();
      if (page > kMaxPage) throw FrameError(FrameFault::kBadPage);
      Block block{f.text(), std::nullopt};
      if (page > 0) block.page = static_cast<int>(page);
      answer_.blocks.push_back(std::move(block));
      return false;
    }
    case FrameKind::kError:
      // An error comes with no blocks.
      if (!titled_ || after_error || !answer_.blocks.empty()) {
        throw FrameError(FrameFault::kOutOfOrder);
      }
      answer_.error = f.text();
      return false;
    case FrameKind::kDone:
      if (!titled_) throw FrameError(FrameFault::kOutOfOrder);
      // Done must have an empty body; any byte in it is rejected as trailing.
      f.end();
      done_ = true;
      return true;
    case FrameKind::kProgress: {
      // Progress is only allowed before the title, which arrives when recognition has finished.
      if (titled_) throw FrameError(FrameFault::kOutOfOrder);
      const std::uint32_t page = f.u32();
      const std::uint32_t pages = f.u32();
      f.end();
      // Pages are counted from 1: page 3 of 2, or page 0, is refused.
      if (page == 0 || page > pages || pages > kMaxPage) throw FrameError(FrameFault::kBadPage);
      if (on_progress) on_progress(static_cast<int>(page), static_cast<int>(pages));
      return false;
    }
    case FrameKind::kHello:
    case FrameKind::kRead:
      break;
  }
  // A Hello or Read frame can never be part of an answer.
  throw FrameError(FrameFault::kOutOfOrder);
}

// Moves the answer out, so the reader should not be used afterwards.
Extracted AnswerReader::result() && { return std::move(answer_); }

}  // namespace tarnwick::core
