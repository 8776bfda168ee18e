// The CSV/TSV table reader on raw bytes: the first byte picks the delimiter.
#include "core/base/error.h"
#include "core/readers/csv.h"
#include "core/readers/reader_support.h"
#include "core/readers/text_readers.h"
#include "fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = (data[0] & 1) ? '\t' : ',';
  const std::string text = core::decode_text(std::string(fuzz::as_view(data + 1, size - 1)));
  try {
    fuzz::require(core::utf8::valid(core::table_body(text, delimiter)));
  } catch (const core::Error& e) {
    fuzz::require(e.kind() == core::ErrorKind::kCsvError);
  }
  return 0;
}
