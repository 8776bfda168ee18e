// The HTML collector and the character-reference resolver on raw bytes, decoded
// the way the HTML reader decodes a file.
#include "core/readers/html_text.h"
#include "core/readers/reader_support.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = core::decode_text(std::string(fuzz::as_view(data, size)));
  core::HtmlTextCollector collector;
  collector.feed(text);
  fuzz::require(core::utf8::valid(collector.title()));
  fuzz::require(core::utf8::valid(collector.text()));
  fuzz::require(core::utf8::valid(core::unescape_html(text)));
  return 0;
}
