// The PDF reader on raw file bytes.
#include "core/readers/extract.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("in.pdf", fuzz::as_view(data, size));
  fuzz::check_extracted(core::extract(path));
  return 0;
}
