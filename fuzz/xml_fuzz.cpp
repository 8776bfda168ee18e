// The XML member text of the packaged readers on raw bytes, with the break tags
// the DOCX reader uses.
#include "core/readers/package_readers.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      core::xml_text(std::string(fuzz::as_view(data, size)), {"p", "br", "tr"});
  fuzz::require(core::utf8::valid(text));
  return 0;
}
