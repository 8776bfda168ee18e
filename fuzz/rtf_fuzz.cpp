// The RTF stripper on raw bytes, decoded the way the RTF reader decodes a file.
#include "core/readers/reader_support.h"
#include "core/readers/text_readers.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = core::decode_text(std::string(fuzz::as_view(data, size)));
  const std::string stripped = core::strip_rtf(text);
  fuzz::require(core::utf8::valid(stripped));
  fuzz::require(core::utf8::valid(core::squash(stripped)));
  return 0;
}
