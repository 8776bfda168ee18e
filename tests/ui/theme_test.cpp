/*
 * Checks the theme helpers against the shared offscreen QApplication: appearance names and glyphs,
 * the colours widgets take in light and dark, and the sizes, radii, fonts and callbacks of the
 * buttons, segments and labels they build. Each test starts and ends in light, so a dark switch
 * cannot leak into the next one. Colours are read either from grabbed pixels or from palettes
 * after polishing.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "qt_app.h"

namespace tarnwick::ui {
namespace {

using testing::qt_app;

// grab paints the widget into a pixmap, so the colour read is what is actually drawn.
QColor pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The widgets below need the shared QApplication to exist first.
    qt_app();
    set_appearance("light");
  }
  void TearDown() override { set_appearance("light"); }
};

TEST_F(ThemeTest, AppearanceNamesAndGlyphs) {
  EXPECT_EQ(appearance_glyph().at("system"), "\u25D0");
  EXPECT_EQ(appearance_glyph().at("light"), "\u2600");
  EXPECT_EQ(appearance_glyph().at("dark"), "\u263E");
  EXPECT_EQ(normalize_appearance("dark"), "dark");
  // Matching is case sensitive: anything but an exact known name, the empty string included,
  // becomes system, and set_appearance stores the same fallback.
  EXPECT_EQ(normalize_appearance("Dark"), "system");
  EXPECT_EQ(normalize_appearance(""), "system");
  set_appearance("sepia");
  EXPECT_EQ(appearance(), "system");
}

TEST_F(ThemeTest, SwitchingSchemeRecoloursEveryThemedWidgetAtOnce) {
  QWidget host;
  host.resize(300, 200);
  auto* layout = new QVBoxLayout(&host);
  QFrame* c = card(&host);
  c->setFixedSize(200, 80);
  QLabel* b = body(&host, "text");
  layout->addWidget(c);
  layout->addWidget(b);
  host.show();
  // Polishing applies the style now, so the palette read below is the themed one.
  b->ensurePolished();
  EXPECT_EQ(pixel(c, 100, 40), QColor("#F6F2E9"));
  EXPECT_EQ(b->palette().color(QPalette::WindowText), QColor("#8C96A2"));

  // No events are processed between the switch and the checks, so the recolouring must happen
  // inside set_appearance.
  set_appearance("dark");
  EXPECT_TRUE(is_dark());
  b->ensurePolished();
  EXPECT_EQ(pixel(c, 100, 40), QColor("#2E3742"));
  EXPECT_EQ(b->palette().color(QPalette::WindowText), QColor("#8E9AA8"));
  EXPECT_EQ(resolve(kInk), "#E9E6DC");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#20262E"));

  // A widget made while dark starts dark, and follows back to light.
  QFrame* late = card(&host);
  late->setFixedSize(50, 50);
  late->show();
  EXPECT_EQ(pixel(late, 25, 25), QColor("#2E3742"));
  set_appearance("light");
  EXPECT_EQ(pixel(late, 25, 25), QColor("#F6F2E9"));
  EXPECT_EQ(pixel(c, 100, 40), QColor("#F6F2E9"));
}

TEST_F(ThemeTest, IconButtonIsRoundWithRadiusHalfTheSizeRoundedDown) {
  struct Case {
    int size;
    int radius;
  };
  // The radius is size / 2 in integer division, so 45 gives 22, the same as 44.
  for (const Case& k : {Case{44, 22}, Case{45, 22}, Case{30, 15}}) {
    QWidget host;
    QPushButton* b = icon_button(&host, "", {}, k.size);
    EXPECT_EQ(b->size(), QSize(k.size, k.size));
    EXPECT_TRUE(b->styleSheet().contains(QString("border-radius: %1px").arg(k.radius)))
        << b->styleSheet().toStdString();
    host.resize(100, 100);
    host.show();
    b->move(10, 10);
    // Filled at the centre, the window's background in the corner: a circle.
    EXPECT_EQ(pixel(&host, 10 + k.size / 2, 10 + k.size / 2), QColor("#F6F2E9"));
    // Two pixels in from the button's corner lies outside a circle of that radius, so the host
    // shows through there.
    EXPECT_EQ(pixel(&host, 10 + 2, 10 + 2), QColor("#EDE8DE"));
  }
  QWidget host;
  // Without a size, the button is 44 square with a 17 pixel font.
  QPushButton* def = icon_button(&host, "x", {});
  def->ensurePolished();
  EXPECT_EQ(def->size(), QSize(44, 44));
  EXPECT_EQ(def->font().pixelSize(), 17);
}

TEST_F(ThemeTest, ButtonsCallTheirCommandAndKeepTheRadiusTheirHeightAllows) {
  QWidget host;
  int calls = 0;
  QPushButton* p = primary_button(&host, "Save", [&] { ++calls; }, {.width = 110});
  // One click each must add 1 and 10, so a total of 11 shows that each command ran exactly once.
  QPushButton* q = quiet_button(&host, "Open", [&] { calls += 10; }, {.width = 66, .height = 28});
  EXPECT_EQ(p->width(), 110);
  EXPECT_EQ(q->size(), QSize(66, 28));
  EXPECT_TRUE(p->styleSheet().contains("border-radius: 18px"));
  EXPECT_TRUE(q->styleSheet().contains("border-radius: 14px"));  // 18 would be dropped at 28 high
  QTest::mouseClick(p, Qt::LeftButton);
  QTest::mouseClick(q, Qt::LeftButton);
  EXPECT_EQ(calls, 11);
}

TEST_F(ThemeTest, PillSegmentSelectsWithOrWithoutCommand) {
  QWidget host;
  PillSegment* quiet = pill_segment(&host, {"Short", "Standard", "Thorough"});
  // set from code selects without a command; a click moves the choice and unchecks the other
  // segments.
  quiet->set("Standard");
  EXPECT_EQ(quiet->get(), "Standard");
  QTest::mouseClick(quiet->segment(2), Qt::LeftButton);
  EXPECT_EQ(quiet->get(), "Thorough");
  EXPECT_FALSE(quiet->segment(1)->isChecked());

  std::vector<QString> calls;
  PillSegment* seg =
      pill_segment(&host, {"Ask", "Find"}, [&](const QString& v) { calls.push_back(v); });
  seg->set("Ask");
  EXPECT_TRUE(calls.empty());  // setting from code calls nothing
  QTest::mouseClick(seg->segment(1), Qt::LeftButton);
  EXPECT_EQ(calls, std::vector<QString>{"Find"});
  EXPECT_EQ(seg->get(), "Find");

  // An unknown value leaves no segment selected, and get answers empty.
  seg->set("neither");
  EXPECT_EQ(seg->get(), "");
}

TEST_F(ThemeTest, LabelsDefaultToTheirSizesWeightsAndColours) {
  QWidget host;
  QLabel* h = heading(&host, "Title");
  QLabel* b = body(&host, "Line");
  // body defaults to 13 regular and heading to 15 bold; passing kInk gives a body label the
  // heading's colour.
  QLabel* ink = body(&host, "Label", 13, kInk);
  QLabel* small = heading(&host, "Small", 13);
  QLabel* wrapped = body(&host, "Long text", 12, kMuted, {.wrap_length = 620});
  for (QLabel* l : {h, b, ink, small, wrapped}) l->ensurePolished();
  EXPECT_EQ(h->font().pixelSize(), 15);
  EXPECT_TRUE(h->font().bold());
  EXPECT_EQ(h->palette().color(QPalette::WindowText), QColor("#33475C"));
  EXPECT_EQ(b->font().pixelSize(), 13);
  EXPECT_FALSE(b->font().bold());
  EXPECT_EQ(b->palette().color(QPalette::WindowText), QColor("#8C96A2"));
  EXPECT_EQ(ink->palette().color(QPalette::WindowText), QColor("#33475C"));
  EXPECT_EQ(small->font().pixelSize(), 13);
  EXPECT_TRUE(h->alignment() & Qt::AlignLeft);
  EXPECT_TRUE(wrapped->wordWrap());
  EXPECT_EQ(wrapped->maximumWidth(), 620);
}

}  // namespace
}  // namespace tarnwick::ui
