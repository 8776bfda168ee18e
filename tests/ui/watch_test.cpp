// The main window following its folders: changes applied in the background
// show quietly in the status line and in the library window, and the setting
// turns it on and off.

#include <gtest/gtest.h>

#include <QTest>

#include "app_fixture.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;
using testing::wait_until;

std::string text_of(QLabel* l) { return l->text().toStdString(); }

using WatchTest = AppFixture;

TEST_F(WatchTest, ChangesShowQuietlyAndTheSettingTurnsItOff) {
  shell::Settings settings = base_settings();
  settings["watch_folders"] = true;
  write_settings(settings);
  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  ASSERT_TRUE(peer(app).live());
  peer(app).live()->folders_changed();
  peer(app).open_library();
  ASSERT_TRUE(wait_until([&] { return peer(app).live()->state().watched == 2; }, 20000));

  dir_.write("docs/jasmine.txt", "Jasmine tea is scented with blossoms.");
  ASSERT_TRUE(
      wait_until([&] { return text_of(peer(app).status_label()) == "Added jasmine.txt"; }, 30000))
      << text_of(peer(app).status_label());
  EXPECT_FALSE(peer(app).progress()->isVisible());  // no progress bar for a single file
  EXPECT_FALSE(peer(app).busy());
  EXPECT_EQ(text_of(peer(peer(app).library_win()).summary()).rfind("4 documents \u00B7 ", 0), 0u)
      << text_of(peer(peer(app).library_win()).summary());
  // Then the usual line again, with the new count.
  ASSERT_TRUE(wait_until(
      [&] { return text_of(peer(app).status_label()).rfind("4 documents \u00B7 ", 0) == 0; },
      10000))
      << text_of(peer(app).status_label());

  peer(app).open_settings();
  ASSERT_TRUE(peer(app).settings_win());
  EXPECT_TRUE(peer(peer(app).settings_win()).watch_folders()->isChecked());
  peer(peer(app).settings_win()).watch_folders()->setChecked(false);
  QTest::mouseClick(peer(peer(app).settings_win()).save_button(), Qt::LeftButton);
  EXPECT_EQ(peer(app).config()["watch_folders"], false);
  EXPECT_FALSE(peer(app).live());
  EXPECT_EQ(core::read_watch_state(peer(app).library()->store().db_path()).mode,
            core::WatchMode::kOff);
}

}  // namespace
}  // namespace tarnwick::ui
