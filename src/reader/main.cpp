// tarnwick-reader: the helper process that reads PDF, DOCX, PPTX and EPUB
// files for the scan, so that a crash, a hang or a runaway allocation inside
// the libraries that parse them ends this process and fails one file, never
// the window, the agent server or the command-line tool.
//
// The pool (core/readers/reader_pool.h) starts it with a socket as standard input and
// speaks the framed format of core/readers/reader_protocol.h over it: one greeting,
// then a Read request per file, answered with the file's title, blocks and
// error. It reads with the same `extract` as the rest of the program, under
// the limits and the system-call filter of reader/sandbox.h, and quits when
// the socket closes.
//
//   tarnwick-reader --memory-mib N [--test-faults]

#include <dlfcn.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/readers/extract.h"
#include "core/readers/reader_protocol.h"
#include "reader/sandbox.h"
#include "reader/test_faults.h"
#include "shell/log.h"

namespace {

using tarnwick::core::Frame;
using tarnwick::core::FrameReader;

constexpr int kChannel = 0;
// Answers are written in pieces of about this size.
constexpr std::size_t kWriteBytes = 1024 * 1024;

struct Arguments {
  std::uint64_t memory_mib = 0;
  bool test_faults = false;
};

bool parse(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--test-faults") {
      out.test_faults = true;
    } else if (arg == "--memory-mib" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), out.memory_mib);
      if (ec != std::errc() || end != value.data() + value.size()) return false;
    } else {
      return false;
    }
  }
  return out.memory_mib > 0;
}

// Libraries opened on first use must be mapped before the filter forbids
// executable memory; opening them again later finds them loaded. The PDF
// library converts texts through iconv, whose UTF-16 module the C library
// loads on first use and keeps while a conversion is open.
void load_libraries() {
  for (const char* name : {"libzip.so.4"}) ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  for (const auto& [to, from] : {std::pair{"UTF-8", "UTF-16LE"}, std::pair{"UTF-16LE", "UTF-8"},
                                 std::pair{"UTF-8", "UTF-16BE"}, std::pair{"UTF-16BE", "UTF-8"},
                                 std::pair{"UTF-8", "UTF-16"}, std::pair{"UTF-16", "UTF-8"}}) {
    ::iconv_open(to, from);  // kept open for the life of the helper
  }
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(kChannel, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends one file's answer frame by frame, freeing each block as it goes.
bool send_answer(tarnwick::core::Extracted extracted) {
  using tarnwick::core::encode_frame;
  using tarnwick::core::FrameKind;
  std::string out = encode_frame(FrameKind::kTitle, extracted.title);
  for (tarnwick::core::Block& block : extracted.blocks) {
    out += tarnwick::core::encode_block(block);
    std::string().swap(block.text);
    if (out.size() >= kWriteBytes) {
      if (!write_all(out)) return false;
      out.clear();
    }
  }
  // An error that came with blocks is dropped, as the scan would drop it.
  if (extracted.error && extracted.blocks.empty()) {
    out += encode_frame(FrameKind::kError, *extracted.error);
  }
  out += encode_frame(FrameKind::kDone);
  return write_all(out);
}

// How the scan asked for the file to be read; each page about to be
// recognised is reported back before the answer.
tarnwick::core::ExtractOptions options_for(const tarnwick::core::ReadRequest& request) {
  tarnwick::core::ExtractOptions options;
  options.max_bytes = request.max_bytes;
  options.recognise_scans = request.recognise;
  options.on_recognising = [](int page, int pages) {
    write_all(tarnwick::core::encode_progress(static_cast<std::uint32_t>(page),
                                              static_cast<std::uint32_t>(pages)));
  };
  return options;
}

// Answers Read requests until the socket closes.
[[noreturn]] void serve(bool test_faults) {
  FrameReader frames;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    std::optional<Frame> frame;
    try {
      frame = frames.next();
      if (!frame) {
        const ssize_t n = ::read(kChannel, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);  // the pool is done with this helper
        frames.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      const tarnwick::core::ReadRequest request = tarnwick::core::decode_read(*frame);
      tarnwick::reader::limit_cpu_for_next_file(request.cpu_seconds);
      if (test_faults) tarnwick::reader::act_out_test_fault(request.path);
      if (!send_answer(tarnwick::core::extract(request.path, options_for(request)))) ::_exit(0);
    } catch (const tarnwick::core::FrameError& e) {
      std::fprintf(stderr, "tarnwick-reader: %s\n", e.what());
      ::_exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: tarnwick-reader --memory-mib N [--test-faults]\n");
    return 2;
  }
  load_libraries();
  tarnwick::reader::limit_process(args.memory_mib);
  const std::string unfiltered = tarnwick::reader::filter_calls();
  if (!unfiltered.empty()) {
    tarnwick::shell::log("Reader " + std::to_string(::getpid()) +
                         ": no system-call filter, reading with resource limits only (" +
                         unfiltered + ")");
  }
  if (!write_all(tarnwick::core::encode_hello(unfiltered.empty(), unfiltered))) ::_exit(0);
  serve(args.test_faults);
}
