/*
 * Parses CSV text with a per-character state machine, handing each finished record to a sink. run
 * splits the input at line feeds and copies runs of ordinary field characters in bulk. Every other
 * character goes to process, which changes state and saves fields. end_of_line then either ends
 * the record or, inside quotation marks, leaves the line break in the field. Only one field and
 * one record are held at a time, and failures name the 1-based line.
 */
#include "core/readers/csv.h"

#include "core/base/error.h"

namespace tarnwick::core {

namespace {

enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrNl };

class Parser {
 public:
  Parser(char delimiter, const std::function<bool(CsvRecord&)>& sink)
      : delimiter_(delimiter), sink_(sink) {}

  void run(std::string_view text) {
    // The input is consumed line by line, each line ending after its line
    // feed; the end of each line is an event of its own, as is the end of
    // the whole input.
    std::size_t pos = 0;
    while (pos < text.size() && !stopped_) {
      std::size_t end = text.find('\n', pos);
      // A last line without a line feed ends at the input's end and still gets its end_of_line.
      end = end == std::string_view::npos ? text.size() : end + 1;
      ++line_;
      std::size_t i = pos;
      while (i < end) {
        // Runs of ordinary characters inside a field are copied at once.
        if (state_ == State::InField || state_ == State::InQuotedField) {
          std::size_t j = i;
          if (state_ == State::InField) {
            while (j < end && text[j] != delimiter_ && text[j] != '\n' && text[j] != '\r') ++j;
          } else {
            while (j < end && text[j] != '"') ++j;
          }
          add_run(text.substr(i, j - i));
          i = j;
          if (i == end) break;
        }
        process(text[i++]);
      }
      end_of_line();
      pos = end;
    }
    // A quoted field still open at the end keeps everything read so far.
    if (!stopped_ && (state_ == State::InQuotedField || !field_.empty())) {
      save_field();
      finish_record();
    }
  }

 private:
  void add_char(char c) { add_run(std::string_view(&c, 1)); }

  void add_run(std::string_view run) {
    // Count code points, not bytes: continuation bytes do not start one.
    for (char c : run) field_chars_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (field_chars_ > kCsvFieldLimit) {
      fail(ErrorKind::kCsvError, "line " + std::to_string(line_) + ": field larger than the limit of " +
                           std::to_string(kCsvFieldLimit) + " characters");
    }
    field_.append(run);
  }

  void save_field() {
    // Fields past kCsvMaxFields are parsed but dropped; clearing after the move leaves field_
    // empty for the next field.
    if (record_.size() < kCsvMaxFields) record_.push_back(std::move(field_));
    field_.clear();
    field_chars_ = 0;
  }

  void finish_record() {
    // Once the sink declines, later records are cleared without being passed on; clearing also
    // resets a record the sink moved from.
    if (!stopped_) stopped_ = !sink_(record_);
    record_.clear();
    state_ = State::StartRecord;
  }

  void end_line_in_field() {
    save_field();
    state_ = State::EatCrNl;
  }

  void process(char c) {
    switch (state_) {
      case State::StartRecord:
        // A line break at the start of a record makes a record of no fields.
        if (c == '\n' || c == '\r') {
          state_ = State::EatCrNl;
          return;
        }
        state_ = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '\n' || c == '\r') {
          end_line_in_field();
        } else if (c == '"') {
          state_ = State::InQuotedField;
        } else if (c == delimiter_) {
          save_field();
        } else {
          add_char(c);
          state_ = State::InField;
        }
        return;
      case State::InField:
        if (c == '\n' || c == '\r') {
          end_line_in_field();
        } else if (c == delimiter_) {
          save_field();
          state_ = State::StartField;
        } else {
          add_char(c);
        }
        return;
      case State::InQuotedField:
        if (c == '"') {
          state_ = State::QuoteInQuotedField;
        } else {
          add_char(c);
        }
        return;
      case State::QuoteInQuotedField:
        // A doubled quotation mark is one literal quote; any other character after the closing
        // mark joins the field, so "ab"c gives abc.
        if (c == '"') {
          add_char(c);
          state_ = State::InQuotedField;
        } else if (c == delimiter_) {
          save_field();
          state_ = State::StartField;
        } else if (c == '\n' || c == '\r') {
          end_line_in_field();
        } else {
          add_char(c);
          state_ = State::InField;
        }
        return;
      case State::EatCrNl:
        // Reached only after a carriage return, since a line feed always ends the line; for "a\rb"
        // the b fails the parse.
        if (c != '\n' && c != '\r') {
          fail(ErrorKind::kCsvError, "line " + std::to_string(line_) +
                               ": carriage return inside an unquoted field (lines must end "
                               "with a line feed)");
        }
        return;
    }
  }

  void end_of_line() {
    switch (state_) {
      case State::StartRecord:  // an empty line is an empty record
        finish_record();
        return;
      case State::StartField:
      case State::InField:
      // For "a," at the end the StartField case saves a trailing empty field, giving ["a", ""].
      case State::QuoteInQuotedField:
        save_field();
        finish_record();
        return;
      case State::EatCrNl:
        finish_record();
        return;
      case State::InQuotedField:  // the line break belongs to the field
        return;
    }
  }

  const char delimiter_;
  State state_ = State::StartRecord;
  std::size_t line_ = 0;
  std::string field_;
  std::size_t field_chars_ = 0;
  CsvRecord record_;
  bool stopped_ = false;  // the sink wants no more records
  // Held by reference, so the sink must outlive the parser.
  const std::function<bool(CsvRecord&)>& sink_;
};

}  // namespace

void for_each_csv_record(std::string_view text, char delimiter,
                         const std::function<bool(CsvRecord&)>& sink) {
  Parser(delimiter, sink).run(text);
}

std::vector<CsvRecord> parse_csv(std::string_view text, char delimiter) {
  std::vector<CsvRecord> records;
  for_each_csv_record(text, delimiter, [&](CsvRecord& r) {
    records.push_back(std::move(r));
    return true;
  });
  return records;
}

}  // namespace tarnwick::core
