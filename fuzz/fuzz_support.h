#pragma once
// Helpers shared by the fuzz targets: a scratch folder for readers that take a
// path, and checks of the invariants every reader result must keep. A broken
// invariant traps, so libFuzzer keeps the input as a crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/base/types.h"
#include "core/base/utf8.h"

namespace tarnwick::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A private folder under the temporary directory, removed at exit.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "twkd-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Writes the bytes to `name` in the scratch folder and returns its path.
inline std::filesystem::path write_scratch(const std::string& name, std::string_view bytes) {
  const auto path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
  return path;
}

// What every reader result must satisfy, whatever the input.
inline void check_extracted(const core::Extracted& e) {
  require(core::utf8::valid(e.title));
  if (e.error) {
    require(e.blocks.empty());
    require(core::utf8::valid(*e.error));
  }
  for (const auto& b : e.blocks) {
    require(core::utf8::valid(b.text));
    require(!b.page || *b.page >= 1);
  }
}

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnwick::fuzz
