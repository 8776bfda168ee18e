// When each folder was last looked through by a scan, kept in the meta table
// under one key per folder, so that the schema stays as it is.

#include <string>

#include "core/store/store.h"
#include "core/store/store_sqlite.h"
#include "core/store/write_batch.h"

namespace tarnwick::core {
namespace {

using store_detail::Stmt;

constexpr std::string_view kCheckedPrefix = "folder_checked:";

}  // namespace

void Store::note_folder_checked(const std::string& folder, double when) {
  const std::string key = std::string(kCheckedPrefix) + folder;
  const std::string value = std::to_string(when);
  writer_->run(connection(), [&](Connection& c) {
    Stmt(c, "INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)").bind(1, key).bind(2, value).run();
  });
}

std::unordered_map<std::string, double> Store::folder_checked_times() {
  std::unordered_map<std::string, double> out;
  // A folder registered again after its last check counts as not checked.
  Stmt s(connection(),
         "SELECT f.path, CAST(m.v AS REAL) FROM folders f JOIN meta m ON m.k = ? || f.path"
         " WHERE CAST(m.v AS REAL) >= f.added_at");
  s.bind(1, kCheckedPrefix);
  while (s.step()) out.emplace(s.text(0), s.f64(1));
  return out;
}

}  // namespace tarnwick::core
