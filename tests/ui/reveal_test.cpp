#include "ui/reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qt_app.h"
#include "support/temp_dir.h"

namespace tarnwick::ui {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Puts fake launchers first on PATH; each writes its argument count and
// arguments, one per line, to a file named after itself.
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qt_app();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* name : {"xdg-open", "evince", "okular"}) fake(name);
    setenv("PATH", ((bin_.path()).string() + ":" + old_path_).c_str(), 1);
    setenv("XDG_CONFIG_HOME", (bin_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (bin_ / "data").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }

  void fake(const std::string& name) {
    const auto script =
        bin_.write(name, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                             (out_ / name).string() + ".tmp\"\nmv \"" + (out_ / name).string() +
                             ".tmp\" \"" + (out_ / name).string() + "\"\n");
    chmod(script.c_str(), 0755);
  }

  // What the fake `name` was started with, waiting for it to run.
  std::string calls(const std::string& name, int timeout_ms = 5000) {
    const fs::path file = out_ / name;
    testing::wait_until([&] { return fs::exists(file); }, timeout_ms);
    return fs::exists(file) ? read_file(file) : std::string();
  }

  void default_pdf_viewer(const std::string& exec) {
    bin_.write("config/mimeapps.list", "[Default Applications]\napplication/pdf=viewer.desktop;\n");
    bin_.write("data/applications/viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + exec + "\n");
  }

  TempDir bin_;
  TempDir out_;
  TempDir docs_;
  std::string old_path_;
};

TEST_F(RevealTest, PathsWithShellCharactersArriveAsOneArgument) {
  const auto file = docs_.write("it's a \"report\" & $HOME; `x`.txt", "hello");
  open_file(file.string());
  EXPECT_EQ(calls("xdg-open"), "1\n" + file.string() + "\n");
}

TEST_F(RevealTest, RevealOpensTheEnclosingFolder) {
  const auto file = docs_.write("sub folder/notes.md", "x");
  reveal(file.string());
  EXPECT_EQ(calls("xdg-open"), "1\n" + (docs_.path() / "sub folder").string() + "\n");
  fs::remove(out_ / "xdg-open");
  reveal((docs_.path() / "sub folder").string() + "/");
  EXPECT_EQ(calls("xdg-open"), "1\n" + docs_.path().string() + "\n");
}

TEST_F(RevealTest, MissingPathStartsNothing) {
  open_file((docs_.path() / "gone.pdf").string(), 3);
  reveal((docs_.path() / "gone").string());
  open_file("");
  EXPECT_EQ(calls("xdg-open", 700), "");
}

TEST_F(RevealTest, PdfOpensAtThePageWhenTheDefaultViewerTakesOne) {
  const auto pdf = docs_.write("paper one.pdf", "%PDF-1.4");
  default_pdf_viewer("evince %U");
  open_file(pdf.string(), 3);
  EXPECT_EQ(calls("evince"), "2\n--page-index=3\n" + pdf.string() + "\n");

  default_pdf_viewer("okular %U");
  open_file(pdf.string(), 12);
  EXPECT_EQ(calls("okular"), "3\n--page\n12\n" + pdf.string() + "\n");
}

TEST_F(RevealTest, PageIsIgnoredWhereNoViewerTakesOne) {
  const auto pdf = docs_.write("paper.pdf", "%PDF-1.4");
  const auto txt = docs_.write("notes.txt", "x");
  default_pdf_viewer("someviewer %f");
  open_file(pdf.string(), 3);
  EXPECT_EQ(calls("xdg-open"), "1\n" + pdf.string() + "\n");
  fs::remove(out_ / "xdg-open");
  default_pdf_viewer("evince %U");
  open_file(txt.string(), 2);  // not a PDF: the page means nothing
  EXPECT_EQ(calls("xdg-open"), "1\n" + txt.string() + "\n");
}

}  // namespace
}  // namespace tarnwick::ui
