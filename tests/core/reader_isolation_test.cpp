// Reading PDF and packaged files in helper processes: the framed format
// between the scan and its helpers, and scans whose helpers crash, hang,
// compute without end or allocate without bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/readers/extract.h"
#include "core/library/library.h"
#include "core/readers/reader_pool.h"
#include "core/readers/reader_protocol.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Settings that switch the answer backend off and set dense_enabled to false for the library under
// test.
const SettingsMap kOffline = {{"answer_backend", "off"}, {"dense_enabled", false}};

// Feeds `bytes` in pieces of `piece` bytes and gives the one answer in them.
Extracted read_answer(const std::string& bytes, std::size_t piece) {
  // A frame comes out of next() only once all its bytes have arrived, so feeding one byte at a
  // time makes a frame end at every possible split. After each feed every complete frame is
  // drained, and the first time take() returns true the answer is complete. If the bytes run out
  // before that, the test fails and an empty Extracted is returned.
  FrameReader frames;
  AnswerReader answer;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    frames.feed(std::string_view(bytes).substr(at, piece));
    while (auto frame = frames.next()) {
      if (answer.take(std::move(*frame))) return std::move(answer).result();
    }
  }
  ADD_FAILURE() << "the answer never completed";
  return {};
}

// Four bytes, least significant first: u32(1) is the bytes 01 00 00 00 and u32(2) is 02 00 00 00.
// The tests use it for length prefixes and page numbers.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The fault parsing `bytes` as one answer meets, or nothing when it parses.
std::optional<FrameFault> fault_of(const std::string& bytes) {
  // A FrameError from either reader is caught and its fault returned. A stream that just stops
  // part way, with no fault, gives nullopt, so the tests can tell a truncated stream from a
  // malformed one.
  try {
    FrameReader frames;
    AnswerReader answer;
    frames.feed(bytes);
    while (auto frame = frames.next()) answer.take(std::move(*frame));
  } catch (const FrameError& e) {
    return e.fault();
  }
  return std::nullopt;
}

// Pieces of 1, 3 and the whole length cover byte-by-byte, misaligned and single-feed delivery. The
// cases cover an answer with non-ASCII text and an empty page, an answer holding only an error,
// and a block with no page.
TEST(ReaderProtocolTest, AnswersSurviveAnySplitOfTheStream) {
  Extracted pdf;
  pdf.title = "Tides – a study";
  pdf.blocks = {{"First page.", 1}, {"", 2}, {"Third page, é ☃.", 3}};
  Extracted failed;
  failed.title = "broken";
  failed.error = "PdfError: the file is damaged or not a PDF document";
  Extracted empty;
  empty.blocks = {{"no page", std::nullopt}};
  for (const Extracted& e : {pdf, failed, empty}) {
    const std::string bytes = encode_answer(e);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
      EXPECT_EQ(read_answer(bytes, piece), e) << e.title << " in pieces of " << piece;
    }
  }
  const Hello hello = [] {
    FrameReader frames;
    frames.feed(encode_hello(false, "no filter here"));
    return decode_hello(*frames.next());
  }();
  EXPECT_EQ(hello.version, kReaderProtocolVersion);
  EXPECT_FALSE(hello.filtered);
  EXPECT_EQ(hello.note, "no filter here");
  FrameReader frames;
  // 41943040 is 40 × 1048576, that is 40 MiB. The request must keep its path with the space, the
  // byte limit and the processor seconds unchanged.
  frames.feed(encode_read("/tmp/a b.pdf", 41943040, 150));
  const ReadRequest request = decode_read(*frames.next());
  EXPECT_EQ(request.path, "/tmp/a b.pdf");
  EXPECT_EQ(request.max_bytes, 41943040u);
  EXPECT_EQ(request.cpu_seconds, 150u);
}

TEST(ReaderProtocolTest, MalformedStreamsAreRefusedNotTrusted) {
  const std::string title = encode_frame(FrameKind::kTitle, "t");
  const std::string done = encode_frame(FrameKind::kDone);
  // Hand-built frames pin the edges: a length of kMaxFrameBytes + 1 is refused from the prefix
  // alone, while exactly kMaxFrameBytes with one byte arrived is only incomplete, so no fault. An
  // empty payload lacks even its kind byte, and the last case shows a read request is refused
  // where an answer belongs.
  const struct {
    const char* what;
    std::string bytes;
    std::optional<FrameFault> fault;
  } cases[] = {
      {"a length past the limit", u32(kMaxFrameBytes + 1) + "T", FrameFault::kTooLarge},
      {"the largest length, not yet arrived", u32(kMaxFrameBytes) + "T", std::nullopt},
      {"an empty payload", u32(0), FrameFault::kEmpty},
      {"an unknown kind", u32(1) + "Z", FrameFault::kUnknownKind},
      {"a block before the title", encode_frame(FrameKind::kBlock, u32(1) + "x"),
       FrameFault::kOutOfOrder},
      {"a block without its page", title + encode_frame(FrameKind::kBlock, "ab"),
       FrameFault::kShortField},
      {"a page out of range", title + encode_frame(FrameKind::kBlock, u32(0xFFFFFFFF) + "x"),
       FrameFault::kBadPage},
      {"a text that is not UTF-8", encode_frame(FrameKind::kTitle, "\xFF\xFE"),
       FrameFault::kBadText},
      {"two titles", title + title, FrameFault::kOutOfOrder},
      {"a block after the error",
       title + encode_frame(FrameKind::kError, "e") + encode_frame(FrameKind::kBlock, u32(1) + "x"),
       FrameFault::kOutOfOrder},
      {"a done frame with a body", title + encode_frame(FrameKind::kDone, "x"),
       FrameFault::kTrailingBytes},
      {"an error after a block",
       title + encode_frame(FrameKind::kBlock, u32(1) + "x") + encode_frame(FrameKind::kError, "e"),
       FrameFault::kOutOfOrder},
      {"a frame after done", title + done + title, FrameFault::kOutOfOrder},
      {"a request where an answer belongs", encode_read("/x.pdf", 1, 1), FrameFault::kOutOfOrder},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.bytes), c.fault) << c.what;
}

TEST(ReaderProtocolTest, GreetingsAndRequestsAreCheckedBeforeUse) {
  const struct {
    const char* what;
    FrameKind decoded_as;  // decode_hello or decode_read
    FrameKind kind;
    std::string body;
    FrameFault fault;
  } cases[] = {
      {"a request taken for a greeting", FrameKind::kHello, FrameKind::kRead, std::string(13, '\0'),
       FrameFault::kOutOfOrder},
      {"a greeting taken for a request", FrameKind::kRead, FrameKind::kHello, u32(2) + '\1',
       FrameFault::kOutOfOrder},
      {"a greeting without its flag", FrameKind::kHello, FrameKind::kHello, u32(2),
       FrameFault::kShortField},
      {"a greeting whose note is not UTF-8", FrameKind::kHello, FrameKind::kHello,
       u32(2) + '\1' + "\xFF", FrameFault::kBadText},
      {"a request cut inside its numbers", FrameKind::kRead, FrameKind::kRead,
       std::string(12, '\0'), FrameFault::kShortField},
  };
  // Each body is decoded with the decoder named in decoded_as. A frame of the other kind gives
  // kOutOfOrder, and a body that is too short gives kShortField.
  for (const auto& c : cases) {
    const Frame frame{c.kind, c.body};
    try {
      if (c.decoded_as == FrameKind::kHello) {
        decode_hello(frame);
      } else {
        decode_read(frame);
      }
      // Reaching here means a malformed greeting or request decoded without a FrameError.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.what;
    }
  }
}

// Marker files on which a helper built with the tests acts out a fault.
std::string fault(const std::string& name) { return "TWKD-READER-TEST " + name + "\n"; }

// test_faults lets the helper act on the marker files written by fault(). The limits are kept
// small so that each fault trips quickly: 128 MiB of memory, 1 s of processor time with no extra
// allowance per MiB, and 2 s of silence. These numbers reappear word for word in the expected skip
// reasons.
class ReaderIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.program = fs::path(TWKD_BINARY_DIR) / "tarnwick-reader";
    options.test_faults = true;
    options.memory_mib = 128;
    options.cpu_seconds = 1;
    options.cpu_seconds_per_mib = 0;
    options.quiet_limit = std::chrono::milliseconds(2000);
    lib.set_reader_options(options);
  }
  // Maps each skipped document's name to its stored reason. A document skipped without a reason
  // maps to the empty string.
  std::map<std::string, std::string> skipped() {
    std::map<std::string, std::string> out;
    for (const auto& d : lib.skipped_documents()) out[d.name()] = d.error.value_or("");
    return out;
  }
  TempDir dir;
  TempDir data;
  Library lib{data / "library.sqlite3", kOffline};
  ReaderOptions options;
};

TEST_F(ReaderIsolationTest, AHelperThatFailsCostsOneFileAndIsNotTriedAgainUntilItChanges) {
  dir.write("docs/crash.pdf", fault("crash"));
  dir.write("docs/hang.docx", fault("hang"));
  dir.write("docs/spin.epub", fault("spin"));
  dir.write("docs/allocate.pptx", fault("allocate"));
  dir.write("docs/birds.pdf", testing::make_pdf({"A cormorant dives for fish."}));
  dir.write("docs/notes.md", "# Notes\n\nThe heron waits.\n");
  ASSERT_TRUE(lib.add_folder((dir / "docs").string()));

  // Of the six files, four act out a fault and fail. Only birds.pdf and notes.md are added.
  const ScanResult first = lib.scan();
  EXPECT_EQ(first.added, 2) << first.summary_line();
  EXPECT_EQ(first.failed, 4);
  EXPECT_FALSE(first.cancelled);
  const std::map<std::string, std::string> expected = {
      {"crash.pdf", "the reader stopped: it crashed with signal SIGSEGV (Segmentation fault)"},
      {"hang.docx", "the reader stopped: it did not answer for 2 s"},
      {"spin.epub", "the reader stopped: it used more than 1 s of processor time"},
      {"allocate.pptx", "the reader stopped: it needed more than 128 MiB of memory"},
  };
  EXPECT_EQ(skipped(), expected);
  for (const auto& [name, error] : expected) {
    EXPECT_NE(std::find(first.errors.begin(), first.errors.end(), name + ": " + error),
              first.errors.end())
        << name;
  }
  // The helpers that took over read the good PDF.
  EXPECT_EQ(lib.search("cormorant").size(), 1u);
  EXPECT_EQ(lib.search("heron").size(), 1u);

  // Without a helper program at all, even a forced scan does not try the
  // files that stopped one: they keep their reasons. The good PDF fails with
  // a clear error of its own and keeps its stored passages.
  ReaderOptions missing = options;
  // A path inside the temporary folder that was never written, so the helper cannot start.
  missing.program = dir / "no-such-reader";
  lib.set_reader_options(missing);
  // A forced scan with no progress callback. Five files fail: the four remembered failures, plus
  // birds.pdf because no helper starts. notes.md is counted as updated because the scan is forced.
  // The failed files keep their old reasons, and birds.pdf keeps its stored passages.
  const ScanResult forced = lib.scan(nullptr, true);
  EXPECT_EQ(forced.failed, 5) << forced.summary_line();
  EXPECT_EQ(forced.updated, 1);  // notes.md
  EXPECT_EQ(skipped(), expected);
  const std::string no_reader =
      "birds.pdf: the reader could not start: " + missing.program.string() +
      ": No such file or directory";
  EXPECT_NE(std::find(forced.errors.begin(), forced.errors.end(), no_reader), forced.errors.end())
      << ::testing::PrintToString(forced.errors);
  EXPECT_EQ(lib.search("cormorant").size(), 1u);

  // Once it changes, the file is read again.
  lib.set_reader_options(options);
  // Rewriting crash.pdf as a real PDF makes it a changed file, so it is read again. That gives one
  // updated file and five unchanged, and the skipped list drops from four entries to three.
  dir.write("docs/crash.pdf", testing::make_pdf({"A gannet plunges."}));
  const ScanResult changed = lib.scan();
  EXPECT_EQ(changed.updated, 1) << changed.summary_line();
  EXPECT_EQ(changed.failed, 0);
  EXPECT_EQ(changed.unchanged, 5);
  EXPECT_EQ(lib.search("gannet").size(), 1u);
  EXPECT_EQ(skipped().size(), 3u);
}

TEST_F(ReaderIsolationTest, ThePoolReadsLikeExtractAndReusesItsHelpers) {
  const fs::path pdf = dir.write("one.pdf", testing::make_pdf({"Page one.", "", "Page three."}));
  const fs::path docx = dir / "two.docx";
  testing::write_zip(docx, {{"word/document.xml", "<w:p>Hello</w:p><w:p>there</w:p>"}});
  const fs::path broken = dir.write("broken.epub", "not a zip archive");
  const fs::path text = dir.write("plain.txt", "Plain words.");
  // Three rounds over the same files, each checked against the in-process extract, so helpers
  // reused from an earlier round must give the same results. The broken EPUB's error and the
  // plain-text file are checked the same way.
  ReaderPool pool(options);
  for (int round = 0; round < 3; ++round) {
    for (const fs::path& p : {pdf, docx, broken, text}) {
      EXPECT_EQ(pool.extract(p, kDefaultMaxBytes), extract(p)) << p;
    }
  }
  // The extension check ignores case: B.PDF is read in a helper, while an RTF file is not.
  EXPECT_TRUE(ReaderPool::reads_in_helper("a/B.PDF"));
  EXPECT_FALSE(ReaderPool::reads_in_helper("a/b.rtf"));
}

}  // namespace
}  // namespace tarnwick::core
