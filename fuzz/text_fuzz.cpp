// The text rules and the chunker on arbitrary text. The bytes are decoded the
// way the plain reader decodes a file; form feeds split them into blocks, the
// first byte gives the clip width.
#include <algorithm>

#include "core/readers/reader_support.h"
#include "core/text/chunk.h"
#include "core/text/text.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = static_cast<int>(data[0]) - 8;
  const std::string_view raw = fuzz::as_view(data + 1, size - 1);

  // The rules promise to take malformed UTF-8 as it comes.
  for (const std::string& t : core::tokenize(raw)) fuzz::require(!t.empty());
  fuzz::require(core::utf8::valid(core::normalize(raw)));
  core::content_terms(raw);
  for (const std::string& s : core::sentences(raw)) fuzz::require(!s.empty());
  fuzz::require(core::utf8::valid(core::plain_text(raw)));
  // Text that fits comes back unchanged, malformed bytes included; a cut one
  // is always well-formed.
  const std::string clipped = core::clip(raw, width);
  if (core::utf8::length(raw) <= static_cast<std::size_t>(std::max(width, 0))) {
    fuzz::require(clipped == raw);
  } else {
    fuzz::require(core::utf8::valid(clipped));
  }

  const std::string text = core::squash(core::decode_text(std::string(raw)));
  std::vector<core::Block> blocks;
  std::size_t at = 0;
  int page = 1;
  while (at <= text.size()) {
    std::size_t end = text.find('\f', at);
    if (end == std::string::npos) end = text.size();
    blocks.push_back({text.substr(at, end - at), page % 3 == 0 ? std::nullopt
                                                               : std::optional<int>(page)});
    ++page;
    at = end + 1;
  }
  const auto chunks = core::chunk_blocks(blocks);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    fuzz::require(c.ordinal == static_cast<int>(i));
    fuzz::require(!c.text.empty() && core::utf8::valid(c.text));
    fuzz::require(core::utf8::strip(c.text) == c.text);
    fuzz::require(!c.heading || (core::utf8::valid(*c.heading) &&
                                 core::utf8::length(*c.heading) <= 160));
  }
  return 0;
}
