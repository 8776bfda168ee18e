// Where the programs' run-time files are looked for.

#include "core/base/runtime_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;
using runtime_files_internal::runtime_dir_for;

TEST(RuntimeFilesTest, InstalledProgramsUseTheirLibFolderAndOthersTheirOwn) {
  testing::TempDir dir;
  for (const char* d : {"usr/bin", "usr/lib/tarnwick-documents", "opt/bin", "build/release",
                        "build/lib/tarnwick-documents"}) {
    fs::create_directories(dir / d);
  }
  dir.write("file/lib/tarnwick-documents", "not a folder");
  fs::create_directories(dir / "file/bin");
  const struct {
    const char* program_dir;
    const char* expected;
  } cases[] = {
      {"usr/bin", "usr/lib/tarnwick-documents"},  // installed
      {"opt/bin", "opt/bin"},                     // a bin/ folder without an installation around it
      {"build/release", "build/release"},         // a build tree: only bin/ marks an installation
      {"file/bin", "file/bin"},                   // the run-time folder must be a folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_dir_for(dir / c.program_dir), dir / c.expected) << c.program_dir;
  }
}

TEST(RuntimeFilesTest, FilesOfThisProgramLieBesideItNeverInTheCurrentDirectory) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  for (const char* name : {"tarnwick-pdf.so", "brand", "tarnwick-reader"}) {
    const auto path = runtime_file(name);
    ASSERT_TRUE(path) << name;
    EXPECT_EQ(*path, exe.parent_path() / name);
  }
}

}  // namespace
}  // namespace tarnwick::core
