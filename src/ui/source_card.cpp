/*
 * Builds the two texts a source card shows besides its title. location_line finds the innermost
 * registered folder whose prefix matches the path and writes the file name, then that folder's own
 * name and the subfolders below it; with no match it falls back to the parent directory.
 * highlighted_html escapes the passage and wraps each span from core::highlight_spans in a bold
 * kInk span.
 */
#include "ui/source_card.h"

#include <filesystem>

#include "core/text/highlight.h"
#include "ui/theme.h"

namespace tarnwick::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Cuts at the last "/": "/a/b.txt" gives "/a", "/b.txt" gives "/", and a name with no slash gives
// "".
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string last_component(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const std::u8string name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

std::string location_line(const std::string& path,
                          const std::vector<std::pair<std::string, bool>>& folders) {
  const std::string name = last_component(path);
  const std::string dir = parent_of(path);
  std::string best;
  for (const auto& [folder, recursive] : folders) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    // The prefix ends in "/", so "/a" does not claim "/ab/x.txt". The longer folder wins: with
    // "/a" and "/a/b" registered, "/a/b/c.txt" takes "/a/b".
    if (path.compare(0, prefix.size(), prefix) == 0 && folder.size() > best.size()) best = folder;
  }
  if (best.empty()) return dir.empty() ? name : name + " \u00B7 " + dir;
  // The registered folder by its name (a root by itself), then the way down.
  std::string where = last_component(best);
  if (where.empty()) where = best;
  // For folder "/home/u/docs" and path "/home/u/docs/x/y.txt": dir is "/home/u/docs/x", so where
  // goes "docs" → "docs/x". A file directly in the folder keeps just "docs". For best "/", where
  // is "/" and the skipped separator is 0, so "/x/y.txt" gives "y.txt · /x".
  if (dir.size() > best.size()) {
    if (where.back() != '/') where += '/';
    where += dir.substr(best.size() + (best == "/" ? 0 : 1));
  }
  return name + " \u00B7 " + where;
}

QString highlighted_html(const std::string& text, const std::vector<std::string>& terms) {
  const QString open =
      QStringLiteral("<span style=\"color: %1; font-weight: 600;\">").arg(pair_css(kInk));
  QString out;
  std::size_t at = 0;
  for (const auto& span : core::highlight_spans(text, terms)) {
    // at trails the end of the previous span, so the text between spans is copied once and
    // escaped.
    out += q(text.substr(at, span.begin - at)).toHtmlEscaped();
    out +=
        open + q(text.substr(span.begin, span.length)).toHtmlEscaped() + QStringLiteral("</span>");
    at = span.begin + span.length;
  }
  out += q(text.substr(at)).toHtmlEscaped();
  return out;
}

}  // namespace tarnwick::ui
