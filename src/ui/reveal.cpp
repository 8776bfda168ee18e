#include "ui/reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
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

// The program a desktop entry starts: the first word of its Exec line, past an
// "env" and its variable settings. Empty when the entry is not found.
std::string program_of_entry(const std::string& id) {
  for (const auto& dir : application_dirs()) {
    const std::string exec = ini_value(dir / id, "Desktop Entry", "Exec");
    if (exec.empty()) continue;
    for (const auto& word : split(exec, ' ')) {
      if (word == "env" || word.find('=') != std::string::npos) continue;
      return word;
    }
    return {};
  }
  return {};
}

// The desktop entry `xdg-mime` names as the default for PDF documents, or empty.
std::string default_pdf_entry_from_xdg_mime() {
  QProcess query;
  query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                           QStringLiteral("application/pdf")});
  if (!query.waitForFinished(2000)) {
    query.kill();
    query.waitForFinished(500);
    return {};
  }
  if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) return {};
  return QString::fromUtf8(query.readAllStandardOutput()).trimmed().toStdString();
}

// The user's default application for PDF documents, or empty when no default
// is set: what `xdg-mime` says, else the mimeapps.list files read directly.
std::string default_pdf_program() {
  if (const std::string id = default_pdf_entry_from_xdg_mime(); !id.empty()) {
    if (std::string program = program_of_entry(id); !program.empty()) return program;
  }
  for (const auto& list : mimeapps_lists()) {
    for (const auto& id : split(ini_value(list, "Default Applications", "application/pdf"), ';')) {
      if (std::string program = program_of_entry(id); !program.empty()) return program;
    }
  }
  return {};
}

// Arguments that make a known viewer open `path` at `page`, or none.
std::optional<QStringList> page_arguments(const std::string& program, const std::string& path,
                                          int page) {
  const std::string name = fs::path(program).filename().string();
  const QString n = QString::number(page), p = q(path), end = QStringLiteral("--");
  if (name == "evince" || name == "atril" || name == "xreader") {
    return QStringList{QStringLiteral("--page-index=") + n, end, p};
  }
  if (name == "okular") return QStringList{QStringLiteral("--page"), n, end, p};
  if (name == "zathura") return QStringList{QStringLiteral("--page=") + n, end, p};
  // qpdfview reads the page from the name's end, so a name holding "#" is opened plainly.
  if (name == "qpdfview" && path.find('#') == std::string::npos) {
    return QStringList{end, p + QStringLiteral("#") + n};
  }
  if (name == "mupdf") return QStringList{end, p, n};
  return std::nullopt;
}

bool is_pdf(const std::string& path) {
  std::string ext = to_path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".pdf";
}

#endif

}  // namespace

QString file_url(const std::string& path) {
  return QUrl::fromLocalFile(q(path)).toString(QUrl::FullyEncoded);
}

std::optional<Launch> open_plan(const std::string& path, std::optional<int> page) {
  if (!exists(path)) return std::nullopt;
#if defined(__APPLE__)
  (void)page;
  return Launch{QStringLiteral("open"), {q(path)}};
#elif defined(_WIN32)
  (void)page;
  return Launch{QString(), {q(path)}};  // the shell's open operation
#else
  if (page && *page > 0 && is_pdf(path)) {
    const std::string program = default_pdf_program();
    if (!program.empty()) {
      if (auto args = page_arguments(program, path, *page)) return Launch{q(program), *args};
    }
  }
  return Launch{QStringLiteral("xdg-open"), {file_url(path)}};
#endif
}

void start_launch(const Launch& launch) {
#if defined(_WIN32)
  if (launch.program.isEmpty()) {
    const std::wstring wide = launch.arguments.value(0).toStdWString();
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
#endif
  start(launch.program, launch.arguments);
}

void open_file(const std::string& path, std::optional<int> page) {
  if (const auto launch = open_plan(path, page)) start_launch(*launch);
}

void reveal(const std::string& path) {
  if (!exists(path)) return;
#if defined(__APPLE__)
  start(QStringLiteral("open"), {QStringLiteral("-R"), q(path)});
#elif defined(_WIN32)
  start(QStringLiteral("explorer"), {QStringLiteral("/select,"), q(path)});
#else
  const auto open_folder = [path] {
    start(QStringLiteral("xdg-open"), {file_url(enclosing_folder(path))});
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    open_folder();
    return;
  }
  // The file manager selects the item in its folder; where no file manager
  // offers the call, the folder is opened instead.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{file_url(path)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [open_folder](QDBusPendingCallWatcher* w) {
                     if (w->isError()) open_folder();
                     w->deleteLater();
                   });
#endif
}

}  // namespace tarnwick::ui
