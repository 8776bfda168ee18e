#include "ui/reveal.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace tarnwick::ui {
namespace fs = std::filesystem;

namespace {

fs::path to_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string from_path(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(to_path(path), ec);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

void start(const QString& program, const QStringList& args) {
  // Detached: the program runs on by itself; its success is not our concern.
  QProcess::startDetached(program, args);
}

// The path without its last component ("/a/b/c.txt" -> "/a/b", "/a/b/" -> "/a").
std::string enclosing_folder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const fs::path parent = to_path(p).parent_path();
  return parent.empty() ? p : from_path(parent);
}

#if !defined(_WIN32) && !defined(__APPLE__)

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Directories holding mimeapps.list files, most important first.
std::vector<fs::path> mimeapps_lists() {
  const std::string home = env_or("HOME", "");
  std::vector<fs::path> out;
  out.push_back(fs::path(env_or("XDG_CONFIG_HOME", home + "/.config")) / "mimeapps.list");
  for (const auto& d : split(env_or("XDG_CONFIG_DIRS", "/etc/xdg"), ':')) {
    out.push_back(fs::path(d) / "mimeapps.list");
  }
  out.push_back(fs::path(env_or("XDG_DATA_HOME", home + "/.local/share")) / "applications" /
                "mimeapps.list");
  for (const auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    out.push_back(fs::path(d) / "applications" / "mimeapps.list");
  }
  return out;
}

std::vector<fs::path> application_dirs() {
  const std::string home = env_or("HOME", "");
  std::vector<fs::path> out{fs::path(env_or("XDG_DATA_HOME", home + "/.local/share")) /
                            "applications"};
  for (const auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    out.push_back(fs::path(d) / "applications");
  }
  return out;
}

// The value of `key` in `[section]` of an ini-style file, or empty.
std::string ini_value(const fs::path& file, const std::string& section, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    if (!inside || line.rfind(key + "=", 0) != 0) continue;
    return line.substr(key.size() + 1);
  }
  return {};
}

// The user's default application for PDF documents as the first word of its
// desktop entry's Exec line, or empty when no default is set.
std::string default_pdf_program() {
  for (const auto& list : mimeapps_lists()) {
    const auto ids = split(ini_value(list, "Default Applications", "application/pdf"), ';');
    for (const auto& id : ids) {
      for (const auto& dir : application_dirs()) {
        const std::string exec = ini_value(dir / id, "Desktop Entry", "Exec");
        if (exec.empty()) continue;
        const auto words = split(exec, ' ');
        return words.empty() ? std::string() : words.front();
      }
    }
  }
  return {};
}

// Arguments that make a known viewer open `path` at `page`, or none.
std::optional<QStringList> page_arguments(const std::string& program, const std::string& path,
                                          int page) {
  const std::string name = fs::path(program).filename().string();
  const QString n = QString::number(page), p = q(path);
  if (name == "evince" || name == "atril" || name == "xreader") {
    return QStringList{QStringLiteral("--page-index=") + n, p};
  }
  if (name == "okular") return QStringList{QStringLiteral("--page"), n, p};
  if (name == "zathura") return QStringList{QStringLiteral("--page=") + n, p};
  if (name == "mupdf") return QStringList{p, n};
  return std::nullopt;
}

bool is_pdf(const std::string& path) {
  std::string ext = to_path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".pdf";
}

#endif

}  // namespace

void open_file(const std::string& path, std::optional<int> page) {
  if (!exists(path)) return;
#if defined(__APPLE__)
  (void)page;
  start(QStringLiteral("open"), {q(path)});
#elif defined(_WIN32)
  (void)page;
  const std::wstring wide = to_path(path).wstring();
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
  if (page && *page > 0 && is_pdf(path)) {
    const std::string program = default_pdf_program();
    if (!program.empty()) {
      if (auto args = page_arguments(program, path, *page)) {
        if (QProcess::startDetached(q(program), *args)) return;
      }
    }
  }
  start(QStringLiteral("xdg-open"), {q(path)});
#endif
}

void reveal(const std::string& path) {
  if (!exists(path)) return;
#if defined(__APPLE__)
  start(QStringLiteral("open"), {QStringLiteral("-R"), q(path)});
#elif defined(_WIN32)
  start(QStringLiteral("explorer"), {QStringLiteral("/select,"), q(path)});
#else
  start(QStringLiteral("xdg-open"), {q(enclosing_folder(path))});
#endif
}

}  // namespace tarnwick::ui
