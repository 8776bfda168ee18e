#include "core/text_readers.h"

#include "core/csv.h"
#include "core/extract.h"
#include "core/html_text.h"
#include "core/utf8.h"

namespace tarnwick::core {

namespace {

constexpr std::string_view kPairSeparator = " \u00B7 ";

}  // namespace

Extracted _read_plain(const std::filesystem::path& path, std::uint64_t limit) {
  Extracted out;
  std::string text = _squash(_read_text(path, limit));
  out.title = _title_from(path, text);
  if (!text.empty()) out.blocks.push_back(Block{std::move(text), std::nullopt});
  return out;
}

std::string _table_body(std::string_view raw, char delimiter) {
  // Records are turned into lines as they are parsed, so a large table never
  // exists in memory as millions of separate cells.
  std::vector<std::string> header;
  bool have_header = false;
  std::string body;
  bool any_line = false;
  for_each_csv_record(raw, delimiter, [&](CsvRecord& record) {
    if (!have_header) {
      have_header = true;
      header.reserve(record.size());
      for (const std::string& cell : record) header.push_back(utf8::strip(cell));
      return;
    }
    bool first_pair = true;
    for (std::size_t i = 0; i < record.size() && i < header.size(); ++i) {
      const std::string value = utf8::strip(record[i]);
      if (value.empty()) continue;
      if (first_pair) {
        if (any_line) body.push_back('\n');
        any_line = true;
        first_pair = false;
      } else {
        body.append(kPairSeparator);
      }
      body.append(header[i]).append(": ").append(value);
    }
  });
  if (any_line) return body;
  // A table with no data (only its header, or only empty rows) still shows
  // its column names.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i > 0) body.push_back(' ');
    body.append(header[i]);
  }
  return body;
}

Extracted _read_table(const std::filesystem::path& path, std::uint64_t limit) {
  const char delimiter = path_extension(path) == ".tsv" ? '\t' : ',';
  const std::string raw = _read_text(path, limit);
  Extracted out;
  out.title = _title_from(path);
  if (raw.empty()) return out;  // no records at all: no blocks
  out.blocks.push_back(Block{_table_body(raw, delimiter), std::nullopt});
  return out;
}

Extracted _read_html(const std::filesystem::path& path, std::uint64_t limit) {
  _HTMLText collector;
  collector.feed(_read_text(path, limit));
  Extracted out;
  std::string text = collector.text();
  out.title = _cut(collector.title().empty() ? _title_from(path, text) : collector.title(), 200);
  if (!text.empty()) out.blocks.push_back(Block{std::move(text), std::nullopt});
  return out;
}

}  // namespace tarnwick::core
