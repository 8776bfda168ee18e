#include "core/readers/text_readers.h"

#include <algorithm>
#include <optional>

#include "core/base/utf8.h"
#include "core/readers/csv.h"
#include "core/readers/html_text.h"
#include "core/readers/reader_support.h"

namespace tarnwick::core {

namespace {

constexpr std::string_view kPairSeparator = " \u00B7 ";

}  // namespace

Extracted read_plain(const std::filesystem::path& path, std::uint64_t limit) {
  return single_block_document(path, squash(read_text(path, limit)));
}

namespace {

// The body of a table, line by line, never longer than its room.
class TableBody {
 public:
  explicit TableBody(std::size_t room) : room_(room) {}

  // Adds the line of one data record; false when it does not fit, in which
  // case the body stays as it was.
  bool add_record(const std::vector<std::string>& header, const CsvRecord& record) {
    const std::size_t line_start = body_.size();
    bool first_pair = true;
    for (std::size_t i = 0; i < record.size() && i < header.size(); ++i) {
      const std::string value = utf8::strip(record[i]);
      if (value.empty()) continue;
      const std::size_t lead = first_pair ? (any_line_ ? 1 : 0) : kPairSeparator.size();
      if (body_.size() + lead + header[i].size() + 2 + value.size() > room_) {
        body_.resize(line_start);
        return false;
      }
      if (first_pair) {
        if (any_line_) body_.push_back('\n');
        first_pair = false;
      } else {
        body_.append(kPairSeparator);
      }
      body_.append(header[i]).append(": ").append(value);
    }
    any_line_ = any_line_ || !first_pair;
    return true;
  }

  // The body; when no record gave a line, the header cells joined by spaces
  // (as many whole cells as fit), so a table without data still shows its
  // column names.
  std::string take(const std::vector<std::string>& header) {
    if (any_line_) return std::move(body_);
    body_.clear();
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (body_.size() + (i > 0 ? 1 : 0) + header[i].size() > room_) break;
      if (i > 0) body_.push_back(' ');
      body_.append(header[i]);
    }
    return std::move(body_);
  }

 private:
  const std::size_t room_;
  std::string body_;
  bool any_line_ = false;
};

// The bytes a table's body may hold: a multiple of its text, or its text's
// size alone when its header holds a cell no column name is that long.
std::uint64_t table_room(std::size_t raw, const std::vector<std::string>& header,
                         std::uint64_t limit) {
  const bool long_cell = std::any_of(header.begin(), header.end(), [](const std::string& cell) {
    return cell.size() > kLongHeaderCell;
  });
  return std::min<std::uint64_t>(limit, (long_cell ? 1 : kTableGrowth) * raw);
}

}  // namespace

std::string table_body(std::string_view raw, char delimiter, std::uint64_t limit) {
  // Records are turned into lines as they are parsed, so a large table never
  // exists in memory as millions of separate cells. The body's room is known
  // once the header is read.
  std::vector<std::string> header;
  std::optional<TableBody> body;
  for_each_csv_record(raw, delimiter, [&](CsvRecord& record) {
    if (!body) {
      header.reserve(record.size());
      for (const std::string& cell : record) header.push_back(utf8::strip(cell));
      body.emplace(static_cast<std::size_t>(table_room(raw.size(), header, limit)));
      return true;
    }
    return body->add_record(header, record);
  });
  if (!body) body.emplace(0);  // no records: an empty body
  return body->take(header);
}

Extracted read_table(const std::filesystem::path& path, std::uint64_t limit) {
  const char delimiter = path_extension(path) == ".tsv" ? '\t' : ',';
  const std::string raw = read_text(path, limit);
  Extracted out;
  out.title = title_from(path);
  if (raw.empty()) return out;  // no records at all: no blocks
  out.blocks.push_back(Block{table_body(raw, delimiter, limit), std::nullopt});
  return out;
}

Extracted read_html(const std::filesystem::path& path, std::uint64_t limit) {
  HtmlTextCollector collector;
  collector.feed(read_text(path, limit));
  Extracted out;
  std::string text = collector.text();
  out.title =
      cut(collector.title().empty() ? title_from(path, text) : collector.title(), kTitleChars);
  if (!text.empty()) out.blocks.push_back(Block{std::move(text), std::nullopt});
  return out;
}

}  // namespace tarnwick::core
