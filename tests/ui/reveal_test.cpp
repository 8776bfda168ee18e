#include "ui/reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QThread>
#include <QUrl>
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
    for (const char* name : {"xdg-open", "evince", "okular", "zathura", "qpdfview"}) fake(name);
    // The default-application query answers what mime-default holds, or fails.
    const auto query = bin_.write(
        "xdg-mime", "#!/bin/sh\ncat \"" + (bin_ / "mime-default").string() + "\" 2>/dev/null\n");
    chmod(query.c_str(), 0755);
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

  // The one argument xdg-open got, read back as a local path ("" when it was
  // not a file URL).
  std::string opened_path() {
    const std::string got = calls("xdg-open");
    const auto first = got.find('\n');
    if (got.rfind("1\n", 0) != 0 || first == std::string::npos) return "";
    const std::string url = got.substr(first + 1, got.size() - first - 2);
    if (url.rfind("file://", 0) != 0) return "";
    return QUrl(QString::fromStdString(url)).toLocalFile().toStdString();
  }

  TempDir bin_;
  TempDir out_;
  TempDir docs_;
  std::string old_path_;
};

TEST_F(RevealTest, PathsWithShellCharactersArriveAsOneArgument) {
  const auto file = docs_.write("it's a \"report\" & $HOME; `x` #1 %20.txt", "hello");
  open_file(file.string());
  EXPECT_EQ(opened_path(), file.string());  // as a file URL
  fs::remove(out_ / "xdg-open");
  // A name the opener would take for an option or a URL scheme of its own.
  const auto odd = docs_.write("--help abc:def.txt", "x");
  open_file(odd.string());
  EXPECT_EQ(opened_path(), odd.string());
}

TEST_F(RevealTest, RevealOpensTheEnclosingFolder) {
  const auto file = docs_.write("sub folder/notes.md", "x");
  reveal(file.string());
  EXPECT_EQ(opened_path(), (docs_.path() / "sub folder").string());
  fs::remove(out_ / "xdg-open");
  reveal((docs_.path() / "sub folder").string() + "/");
  EXPECT_EQ(opened_path(), docs_.path().string());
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
  EXPECT_EQ(calls("evince"), "3\n--page-index=3\n--\n" + pdf.string() + "\n");

  default_pdf_viewer("okular %U");
  open_file(pdf.string(), 12);
  EXPECT_EQ(calls("okular"), "4\n--page\n12\n--\n" + pdf.string() + "\n");

  // What xdg-mime names wins over the lists read directly.
  bin_.write("data/applications/zathura.desktop",
             "[Desktop Entry]\nType=Application\nExec=env GDK_BACKEND=x11 zathura %U\n");
  bin_.write("mime-default", "zathura.desktop\n");
  open_file(pdf.string(), 5);
  EXPECT_EQ(calls("zathura"), "3\n--page=5\n--\n" + pdf.string() + "\n");

  bin_.write("data/applications/qpdfview.desktop",
             "[Desktop Entry]\nType=Application\nExec=qpdfview --unique %U\n");
  bin_.write("mime-default", "qpdfview.desktop\n");
  open_file(pdf.string(), 7);
  EXPECT_EQ(calls("qpdfview"), "2\n--\n" + pdf.string() + "#7\n");
}

TEST_F(RevealTest, PageIsIgnoredWhereNoViewerTakesOne) {
  const auto pdf = docs_.write("paper.pdf", "%PDF-1.4");
  const auto txt = docs_.write("notes.txt", "x");
  default_pdf_viewer("someviewer %f");
  open_file(pdf.string(), 3);
  EXPECT_EQ(opened_path(), pdf.string());
  fs::remove(out_ / "xdg-open");
  default_pdf_viewer("evince %U");
  open_file(txt.string(), 2);  // not a PDF: the page means nothing
  EXPECT_EQ(opened_path(), txt.string());
}

}  // namespace
}  // namespace tarnwick::ui
