#pragma once
// A main window on a fresh library database in a temporary folder, with
// settings that keep every test off the network unless it points them at a
// fake model server, and an in-memory credential store.

#include <gtest/gtest.h>

#include <QLabel>
#include <filesystem>
#include <memory>
#include <string>

#include "qt_app.h"
#include "shell/config.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/app_test_access.h"

namespace tarnwick::testing {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings written before the window starts: answers quoted, no embeddings,
  // no start-up scan, a model server address nothing listens on.
  shell::Settings base_settings() const;
  void write_settings(const shell::Settings& settings);

  // Builds the window (after the settings are written); folder chooser and
  // error box are replaced by the fields below.
  ui::DocumentsApp& open_app();

  // A folder of small documents about tea, indexed when `scan` is true.
  std::filesystem::path make_docs(const std::string& name, int extra_files = 0);
  void register_and_scan(const std::filesystem::path& folder);

  // The debug log written since SetUp.
  std::string log_since_start() const;

  // Waits until the window is idle again: not busy, and no folder check,
  // added folder or change still on its way from a worker.
  bool wait_idle(int timeout_ms = 20000);
  // Waits until every folder step, change, status read and library-window
  // read asked for so far has come back from its worker and been shown.
  bool settle(int timeout_ms = 10000);

  // Full text of a source card's title and its body label.
  static std::string card_title(QWidget* card);
  static std::string card_body(QWidget* card);
  // The card's location line in full (its tool tip is the whole path).
  static std::string card_location(QWidget* card);

  TempDir dir_;
  std::unique_ptr<ui::DocumentsApp> app_;
  std::string chosen_folder_;  // what the fake chooser answers ("" = cancel)
  int chooser_calls_ = 0;
  std::vector<std::string> error_boxes_;
  std::uintmax_t log_start_ = 0;
  int dead_port_ = 0;
};

}  // namespace tarnwick::testing
