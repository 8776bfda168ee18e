// The command-line tool as a person or a script runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::built_program;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;
namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  // `as_nobody`: run as the unprivileged "nobody" user when this test runs as
  // the super-user, whom file permissions do not bind.
  ProcessResult cli(std::vector<std::string> args, bool as_nobody = false) {
    // Each run gets the temp directory as HOME, so the settings written in SetUp and the usual
    // library are found there. It also gets a disabled session bus address, which is why the
    // keyring note filtered below appears.
    ProcessOptions o;
    o.env["HOME"] = home.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    std::string program = this->program;
    // Only when the effective user id is 0 are setpriv's arguments put in front of the tool's own
    // arguments. setpriv then starts the tool with that user and group and no supplementary
    // groups. Otherwise the tool runs as the current user, whom permissions already bind.
    if (as_nobody && ::geteuid() == 0) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    auto r = run_process(program, args, o);
    // Without a keyring the settings loader notes that once; that is not the
    // command's own error line.
    std::string err;
    std::size_t start = 0;
    // Keeps each complete line of stderr that does not start with "[Config] "; rfind with position
    // 0 is a prefix test. A last piece without a newline is appended unfiltered. For example,
    // "[Config] x\ntarnwick-cli: bad\n" becomes "tarnwick-cli: bad\n", so callers can count
    // exactly one error line.
    for (std::size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = r.err.substr(start, nl + 1 - start);
      if (line.rfind("[Config] ", 0) != 0) err += line;
    }
    r.err = err + r.err.substr(start);
    return r;
  }
  void SetUp() override {
    // The answer backend is off and dense search is disabled, so ask answers by quoting, which
    // later checks expect as backend "extractive".
    home.write(".config/tarnwick-documents/settings.json",
               R"({"answer_backend": "off", "dense_enabled": false})");
    // One markdown file holds the words the tests search for. The .docx is not a zip archive, so
    // every scan has exactly one file to skip.
    home.write("docs/harbour.md", "# Harbour\n\nThe lighthouse keeper logs every ship.\n");
    home.write("docs/broken.docx", "not a zip archive");
  }
  TempDir home;
  // Not const, so a test can point it at a copy of the binary before calling cli.
  std::string program = built_program("tarnwick-cli");
};

TEST_F(CliTest, IndexAndQueryAFolder) {
  // Each cli call is a separate process; what one step adds is seen by the next only through the
  // library file under the temp home.
  auto r = cli({"add", (home / "docs").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = cli({"folders"});
  EXPECT_EQ(r.out, (home / "docs").string() + "\n");
  r = cli({"scan"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("broken.docx: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 added, 1 skipped in "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);  // not a terminal: plain lines

  r = cli({"find", "lighthouse"});
  // A prefix check: the human-readable result starts with the count line for the single indexed
  // passage.
  EXPECT_EQ(r.out.rfind("1 passages for 'lighthouse':", 0), 0u) << r.out;
  r = cli({"find", "lighthouse", "--json", "--limit", "3"});
  const auto hits = nlohmann::json::parse(r.out);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], (home / "docs/harbour.md").string());
  // The backend is off in settings, so the JSON answer comes from quoting and cites the one
  // passage.
  r = cli({"ask", "Who logs every ship?", "--json"});
  const auto answer = nlohmann::json::parse(r.out);
  EXPECT_EQ(answer["backend"], "extractive");
  EXPECT_EQ(answer["citations"].size(), 1u);
  r = cli({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["documents"], 1);
  r = cli({"skipped"});
  EXPECT_EQ(r.out.rfind((home / "docs/broken.docx").string() + ": ", 0), 0u);
  // Removing the only folder also drops its documents, so folders prints the empty-state hint.
  r = cli({"remove", (home / "docs").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(cli({"folders"}).out, "No folders yet. Add one with: tarnwick-cli add DIR\n");
}

// A quoted answer whose passages match little of the question says so.
TEST_F(CliTest, AskSaysWhenThePassagesMatchLittle) {
  ASSERT_EQ(cli({"add", (home / "docs").string()}).exit_code, 0);
  ASSERT_EQ(cli({"scan"}).exit_code, 0);
  const std::string note = "These passages match only 'lighthouse' of your question.";
  // Of the question's terms, lighthouse and peru, only lighthouse is in harbour.md. The note sits
  // between the quoted passage and the Sources list. The rfind bounded by `at` checks that the
  // quote comes before the note.
  auto r = cli({"ask", "Lighthouse of Peru"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.out.find("\n\n" + note + "\n\nSources:\n[1] Harbour");
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.rfind("lighthouse keeper logs every ship", at), std::string::npos) << r.out;

  auto answer = nlohmann::json::parse(cli({"ask", "Lighthouse of Peru", "--json"}).out);
  EXPECT_EQ(answer["coverage"]["terms"], nlohmann::json::array({"lighthouse", "peru"}));
  EXPECT_EQ(answer["coverage"]["matched"], nlohmann::json::array({"lighthouse"}));
  EXPECT_EQ(answer["coverage"]["share"], 0.5);
  EXPECT_EQ(answer["coverage"]["note"], note);

  // Here three of the four terms match, a share of 0.75, and no note is printed or given in JSON.
  r = cli({"ask", "Who logs every ship?"});
  EXPECT_EQ(r.out.find("These passages match only"), std::string::npos) << r.out;
  answer = nlohmann::json::parse(cli({"ask", "Who logs every ship?", "--json"}).out);
  EXPECT_TRUE(answer["coverage"]["note"].is_null());
  EXPECT_EQ(answer["coverage"]["share"], 0.75);  // "who" is in no passage
}

// The tool loads its PDF reader from beside itself on the first PDF.
TEST_F(CliTest, ReadsPdfFiles) {
  // A hand-built one-page PDF: catalog, page tree, page, a content stream that writes "A cormorant
  // dives." and a standard font.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
      ">> >> /Contents 4 0 R >>",
      "<< /Length 49 >>\nstream\nBT /F1 12 Tf 72 720 Td (A cormorant dives.) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  // Each xref entry records the byte offset where its object starts, as ten zero-padded digits,
  // generation 00000 and "n". The offset is taken before the object is appended, so it points at
  // the "N 0 obj" line.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // The xref table's own offset, written after startxref, lets a reader find the table from the
  // end of the file.
  const std::size_t start = pdf.size();
  pdf += xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
         "\n%%EOF\n";
  home.write("papers/birds.pdf", pdf);
  // A file with only a header must be reported as damaged and skipped while birds.pdf is indexed,
  // with its passage on page 1.
  home.write("papers/damaged.pdf", "%PDF-1.4 and nothing else");
  ASSERT_EQ(cli({"add", (home / "papers").string()}).exit_code, 0);
  const auto r = cli({"scan"});
  EXPECT_NE(r.out.find("damaged.pdf: PdfError: the file is damaged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 added, 1 skipped in "), std::string::npos) << r.out;
  const auto hits = nlohmann::json::parse(cli({"find", "cormorant", "--json"}).out);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["page"], 1);
}

// A copy of the tool without the reader helper beside it reads what it reads
// itself and names each file the missing helper costs; nothing crashes.
TEST_F(CliTest, WithoutItsReaderHelperEachFileFailsClearly) {
  // Markdown is read by the tool itself; the .pdf and .pptx need the reader helper, so their
  // contents never matter here.
  home.write("papers/notes.md", "# Notes\n\nThe heron waits.\n");
  home.write("papers/report.pdf", "%PDF-1.4 whatever is inside");
  home.write("papers/deck.pptx", "whatever is inside");
  fs::create_directories(home / "bin");
  fs::copy_file(program, home / "bin/tarnwick-cli");
  // Every later cli call runs the copy in home/bin. The expected message shows the helper is
  // looked for as tarnwick-reader beside the running binary.
  program = (home / "bin/tarnwick-cli").string();
  ASSERT_EQ(cli({"add", (home / "papers").string()}).exit_code, 0);
  const auto r = cli({"scan"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string missing =
      ": the reader could not start: " + (home / "bin/tarnwick-reader").string() +
      ": No such file or directory";
  EXPECT_NE(r.out.find("report.pdf" + missing), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deck.pptx" + missing), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 added, 2 skipped in "), std::string::npos) << r.out;
  EXPECT_EQ(nlohmann::json::parse(cli({"find", "heron", "--json"}).out).size(), 1u);
}

// Usage errors exit with 2; failures of valid commands exit with 1. These are a missing folder, an
// unregistered folder and a library path that cannot be opened. Every case writes exactly one
// stderr line, after the [Config] filter, starting with the tool's name.
TEST_F(CliTest, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"find"}, 2},
      {{"find", "x", "--limit"}, 2},
      {{"find", "x", "--limit", "many"}, 2},
      {{"scan", "extra"}, 2},
      {{"--bogus"}, 2},
      {{"add", "/definitely/not/here"}, 1},
      {{"remove", "/never/registered"}, 1},
      {{"--library", "/proc/forbidden/library.sqlite3", "status"}, 1},
  };
  for (const auto& c : cases) {
    const auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tarnwick-cli: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(cli({"--version"}).out, "0.1.0\n");
  const auto help = cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: tarnwick-cli"), std::string::npos);
}

// Files and folders the user may not read: the file is reported with its
// reason, the folder is passed over, the rest is indexed.
TEST_F(CliTest, UnreadableFilesAndFolders) {
  // open.txt stays readable, closed.txt and the folder shut are locked below, so a scan meets one
  // readable file, one unreadable file and one unreadable folder.
  home.write("locked/open.txt", "A readable heron.\n");
  home.write("locked/closed.txt", "A closed heron.\n");
  home.write("locked/shut/inside.txt", "A hidden heron.\n");
  // Everything else in the home is open to the user the tool runs as.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
  }
  std::filesystem::permissions(home.path(), std::filesystem::perms::all);
  std::filesystem::permissions(home / "locked/closed.txt", std::filesystem::perms::none);
  std::filesystem::permissions(home / "locked/shut", std::filesystem::perms::none);
  const auto db = (home / "own.sqlite3").string();

  // Every call here passes true, so the library file is created and read by the same user that
  // meets the locked files.
  ASSERT_EQ(cli({"--library", db, "add", (home / "locked").string()}, true).exit_code, 0);
  const auto r = cli({"--library", db, "scan"}, true);
  // Access to shut is given back to its owner right after the scan, before the checks.
  std::filesystem::permissions(home / "locked/shut", std::filesystem::perms::owner_all);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("closed.txt: PermissionDenied"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 added, 1 skipped in "), std::string::npos) << r.out;
  // The unreadable folder is passed over without a line, unlike the unreadable file.
  EXPECT_EQ(r.out.find("inside.txt"), std::string::npos) << r.out;
  EXPECT_NE(cli({"--library", db, "find", "heron"}, true).out.find("open.txt"), std::string::npos);
}

TEST_F(CliTest, SeparateLibraryFile) {
  // With --library every command uses this file; the usual library under HOME must stay empty.
  const auto db = (home / "other.sqlite3").string();
  ASSERT_EQ(cli({"--library", db, "add", (home / "docs").string()}).exit_code, 0);
  EXPECT_EQ(cli({"folders"}).out, "No folders yet. Add one with: tarnwick-cli add DIR\n");
  EXPECT_EQ(cli({"--library", db, "folders"}).out, (home / "docs").string() + "\n");
}

}  // namespace
}  // namespace tarnwick
