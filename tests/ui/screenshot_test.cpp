// Pictures of every window in both appearances, for a person to look at. Runs
// only when TWKD_SCREENSHOTS names a folder (the ui_screenshots test sets it
// and runs under a virtual X server).

#include <gtest/gtest.h>

#include <QPixmap>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "app_fixture.h"

namespace tarnwick::ui {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::wait_until;

class Screenshot : public AppFixture {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TWKD_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "TWKD_SCREENSHOTS is not set";
    out_ = dir;
    fs::create_directories(out_);
    AppFixture::SetUp();
  }

  // Saves the window in light and in dark, leaving it light.
  void both(QWidget* w, const std::string& name) {
    for (const char* mode : {"light", "dark"}) {
      set_appearance(mode);
      QTest::qWait(150);
      const auto file = out_ / (name + "-" + mode + ".png");
      ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string())));
    }
    set_appearance("light");
  }

  fs::path out_;
};

TEST_F(Screenshot, EveryWindowInBothAppearances) {
  DocumentsApp& app = open_app();
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  ASSERT_TRUE(settle());
  both(&app, "main-first-start");

  chosen_folder_ = make_docs("Tea notes", 8).string();
  dir_.write("Tea notes/scan.pdf", "%PDF-1.4 broken");
  peer(app).add_folder();
  ASSERT_TRUE(wait_idle());
  // A scan as it looks halfway (a real one here is over too soon to catch).
  peer(app).set_busy(true, "Reading black.txt (5 of 12)");
  peer(app).progress()->set_value(0.42);
  both(&app, "main-scanning");
  peer(app).set_busy(false);

  peer(app).entry()->setText("How long should green tea brew?");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(settle());
  both(&app, "main-ask");

  QTest::mouseClick(peer(app).mode_seg()->segment(1), Qt::LeftButton);
  peer(app).entry()->setText("tea");
  peer(app).run();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(settle());
  both(&app, "main-find");
  // The keyboard's place: the second card selected with Down, Down (the focus
  // ring shows only in the active window).
  app.activateWindow();
  QTest::qWaitForWindowActive(&app, 2000);
  app.select_card(1);
  both(&app, "main-find-selected");
  // At the smallest size the cards keep the room.
  app.resize(app.minimumSize());
  QTest::qWait(150);
  both(&app, "main-find-small");
  app.resize(880, 720);
  peer(app).entry()->setFocus();

  peer(app).open_library();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(peer(app).library_win()));
  ASSERT_TRUE(settle());
  both(peer(app).library_win(), "library");

  peer(app).open_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(peer(app).settings_win()));
  QTest::qWait(300);  // the model probe
  both(peer(app).settings_win(), "settings");
}

}  // namespace
}  // namespace tarnwick::ui
