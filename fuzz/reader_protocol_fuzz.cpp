// The framed format between the scan and its reader helpers, on raw bytes: the
// first byte picks the side (even: the scan reading a helper's greeting and
// answers; odd: a helper reading requests) and the size of the pieces the
// stream arrives in. Whatever arrives must be refused with a FrameError or
// give answers that keep every invariant and encode back to themselves.
#include "core/readers/reader_protocol.h"
#include "fuzz_support.h"

using namespace tarnwick;

namespace {

void check_round_trip(const core::Extracted& e) {
  core::FrameReader frames;
  core::AnswerReader again;
  frames.feed(core::encode_answer(e));
  bool done = false;
  while (auto frame = frames.next()) done = again.take(std::move(*frame));
  fuzz::require(done && std::move(again).result() == e);
}

// The scan's side: a greeting, then answers one after another.
struct ScanSide {
  bool greeted = false;
  core::AnswerReader answer;

  void take(core::Frame frame) {
    if (!greeted) {
      fuzz::require(core::utf8::valid(core::decode_hello(frame).note));
      greeted = true;
      return;
    }
    if (answer.take(std::move(frame))) {
      const core::Extracted e = std::move(answer).result();
      fuzz::check_extracted(e);
      check_round_trip(e);
      answer = core::AnswerReader();
    }
  }
};

// The helper's side: requests, each of which must encode back to itself.
void take_request(const core::Frame& frame) {
  const core::ReadRequest request = core::decode_read(frame);
  core::FrameReader again;
  again.feed(core::encode_read(request.path, request.max_bytes, request.cpu_seconds));
  const core::ReadRequest back = core::decode_read(*again.next());
  fuzz::require(back.path == request.path && back.max_bytes == request.max_bytes &&
                back.cpu_seconds == request.cpu_seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool scan_side = (data[0] & 1) == 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::string_view stream = fuzz::as_view(data + 1, size - 1);
  core::FrameReader frames;
  ScanSide scan;
  try {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      frames.feed(stream.substr(at, piece));
      while (auto frame = frames.next()) {
        if (scan_side) {
          scan.take(std::move(*frame));
        } else {
          take_request(*frame);
        }
      }
    }
  } catch (const core::FrameError&) {
  }
  return 0;
}
