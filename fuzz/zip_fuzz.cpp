// The DOCX, PPTX and EPUB readers on raw archive bytes: the first byte picks the
// format, the rest is the file.
#include "core/readers/extract.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"in.docx", "in.pptx", "in.epub"};
  const auto path = fuzz::write_scratch(kNames[data[0] % 3], fuzz::as_view(data + 1, size - 1));
  fuzz::check_extracted(core::extract(path));
  return 0;
}
