// Test entry point shared by every test binary: it points HOME at a fresh
// temporary folder before anything resolves the support directory, so no test
// can touch a real user's settings, log or library.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "twkd-home-XXXXXX").string();
  if (mkdtemp(home.data())) setenv("HOME", home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
