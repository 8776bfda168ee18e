// The window's icon: the application's own, at every size the desktop asks for.

#include "ui/app_icon.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;

class AppIconTest : public AppFixture {};

TEST_F(AppIconTest, WindowShowsTheApplicationIconAtEverySize) {
  const QIcon icon = app_icon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    // A size that is listed but cannot be read would give an empty picture.
    EXPECT_EQ(icon.pixmap(size).size(), QSize(size, size)) << size;
  }
  DocumentsApp& app = open_app();
  EXPECT_EQ(app.windowIcon().availableSizes(), sizes);
  // The picture itself: the slate square behind the page, in the corner's middle.
  const QImage image = icon.pixmap(256).toImage();
  EXPECT_EQ(image.pixelColor(128, 24), QColor("#33475C"));
}

}  // namespace
}  // namespace tarnwick::ui
