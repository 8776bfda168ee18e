// Whatever a file holds, extract gives a result: binary noise, huge lines,
// and mutated copies of valid files of every format. Optionally, every file of
// a corpus (TWKD_CORPUS=/path/to/corpus).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "core/readers/extract.h"
#include "core/base/utf8.h"
#include "extract_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_zip;

// An error never comes with blocks, and every text is valid UTF-8.
void expect_sound(const Extracted& e, const std::string& what) {
  // An error's own text must also be valid UTF-8.
  if (e.error) {
    EXPECT_TRUE(e.blocks.empty()) << what;
    EXPECT_TRUE(utf8::valid(*e.error)) << what;
  }
  EXPECT_TRUE(utf8::valid(e.title)) << what;
  for (const Block& b : e.blocks) EXPECT_TRUE(utf8::valid(b.text)) << what;
}

TEST(ExtractRobustness, NoiseAndHugeLinesInEveryFormat) {
  TempDir dir;
  // The fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string huge_line(1024 * 1024, 'w');
  std::string brackets;
  // 10,000 copies of a fragment that opens a tag, a quote, an entity, a brace and an RTF escape,
  // ending in a carriage return, without closing any of them.
  for (int i = 0; i < 10000; ++i) brackets += "<a \"&#x{\\'\r";
  const std::string nuls(4096, '\0');

  // Every content is written under every supported extension, so each reader meets each kind of
  // input.
  for (std::string_view ext : kSupportedExts) {
    // The pairs hold references to the strings above, so the megabyte strings are not copied into
    // each pair.
    for (const auto& [kind, content] : {std::pair<const char*, const std::string&>{"noise", noise},
                                        {"huge line", huge_line},
                                        {"brackets", brackets},
                                        {"nuls", nuls}}) {
      const auto p = dir.write("f" + std::string(ext), content);
      expect_sound(extract(p), std::string(kind) + std::string(ext));
    }
  }
}

// Flips bytes of a valid file at many places and reads every copy.
void mutate_and_read(const TempDir& dir, const std::string& name, const std::string& good) {
  // Seed 42 fixes the sequence of mutations, so every round is reproducible.
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    std::string bad = good;
    // Rounds flip 1 to 8 bytes in turn: round 0 flips one byte, round 7 flips eight, and round 8
    // flips one again.
    const int flips = 1 + round % 8;
    for (int k = 0; k < flips; ++k) {
      // good must not be empty, because each position is taken modulo its size.
      bad[rng() % bad.size()] = static_cast<char>(rng());
    }
    // Rounds 4, 9, 14 and so on also truncate the copy to a random shorter length, possibly zero.
    if (round % 5 == 4) bad.resize(rng() % bad.size());
    expect_sound(extract(dir.write(name, bad)), name + " round " + std::to_string(round));
  }
}

TEST(ExtractRobustness, MutatedPackagesAndPdfs) {
  TempDir dir;
  const std::string doc =
      "<w:document><w:body><w:p><w:r><w:t>Hello &amp; welcome</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "</w:body></w:document>";
  // Each package is mutated in both its compressed and its stored form.
  for (bool store : {false, true}) {
    write_zip(dir / "src.docx", {{"word/document.xml", doc}}, store);
    mutate_and_read(dir, "m.docx", read_file(dir / "src.docx"));
    write_zip(dir / "src.pptx", {{"ppt/slides/slide1.xml", doc}, {"ppt/slides/slide2.xml", doc}},
              store);
    mutate_and_read(dir, "m.pptx", read_file(dir / "src.pptx"));
    write_zip(dir / "src.epub",
              {{"a.xhtml", "<html><head><title>T</title></head><p>Chapter</p></html>"},
               {"b.xhtml", "<p>Two</p>"}},
              store);
    mutate_and_read(dir, "m.epub", read_file(dir / "src.epub"));
  }
  // The non-package formats are mutated straight from their bytes.
  mutate_and_read(dir, "m.pdf", testing::make_pdf({"Page one", "Page two"}, "(Title)"));
  mutate_and_read(dir, "m.rtf", "{\\rtf1{\\*\\gen x;}\\pard Caf\\'e9\\par}");
  mutate_and_read(dir, "m.html", "<title>x</title><script>a</script><p>b &amp; c</p>");
  mutate_and_read(dir, "m.csv", "a,b\n\"x\",y\n");
}

// Run with TWKD_CORPUS set to read every supported file of a corpus and print
// how many failed, by error text.
TEST(ExtractCorpus, EveryFileGivesAResult) {
  const char* root = std::getenv("TWKD_CORPUS");
  // Without the variable, or with it set to an empty value, the test is skipped rather than
  // failed.
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "TWKD_CORPUS not set";
  std::map<std::string, int> errors;
  int files = 0;
  int empty = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Only regular files with a supported extension are read.
    if (!entry.is_regular_file() || !is_supported(entry.path())) continue;
    ++files;
    const Extracted e = extract(entry.path());
    expect_sound(e, entry.path().string());
    if (e.error) {
      // Errors are counted by their exact text, and the map prints them sorted by that text.
      ++errors[*e.error];
    } else if (e.blocks.empty()) {
      ++empty;
    }
  }
  std::cout << files << " files, " << empty << " without text\n";
  for (const auto& [text, count] : errors) std::cout << count << "  " << text << "\n";
}

}  // namespace
}  // namespace tarnwick::core
