#pragma once
// Pictures of the windows for a person to look at: a window is shown, drawn and written as a
// PNG under the build folder's "screenshots" (in the folder VX_SCREENSHOTS names, else at a
// scale other than 1 in a folder named after it), after checking that it is not blank, that
// a window lies whole within its screen's room for windows and that every text it shows fits
// its control (header only: it needs the window library).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdlib>

#include "TextFit.h"

namespace vxtest {

inline QString screenshotFolder() {
  QString dir = QString(VX_BINARY_DIR) + "/screenshots";
  const char* named = std::getenv("VX_SCREENSHOTS");
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  if (named && *named) dir += QString("/") + named;
  else if (scale && *scale && QString(scale) != "1") dir += QString("/scale-") + scale;
  QDir().mkpath(dir);
  return dir;
}

// Saves the widget's picture; it must hold more than one colour and, unless told otherwise,
// no text wider than its room.
// A window's frame lies within the room its screen leaves for windows.
inline ::testing::AssertionResult onItsScreen(const QWidget* w) {
  if (!w->isWindow()) return ::testing::AssertionSuccess();
  const QScreen* screen = w->screen();
  if (!screen) return ::testing::AssertionFailure() << "no screen";
  const QRect room = screen->availableGeometry();
  const QRect frame = w->frameGeometry();
  if (room.contains(frame)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "window " << frame.x() << "," << frame.y() << " " << frame.width()
                                       << "x" << frame.height() << " outside the screen's room " << room.x()
                                       << "," << room.y() << " " << room.width() << "x" << room.height();
}

// The whole screen as it stands, to see where the windows lie on it.
inline void shootScreen(const QString& name) {
  QApplication::processEvents();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QPixmap picture = screen->grabWindow(0);
  ASSERT_FALSE(picture.isNull()) << name.toStdString();
  ASSERT_TRUE(picture.save(screenshotFolder() + "/" + name + ".png")) << name.toStdString();
}

inline void shoot(QWidget* w, const QString& name, bool checkTexts = true) {
  const std::string label = name.toStdString();
  if (!w->isVisible()) w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w)) << label;
  QApplication::processEvents();
  EXPECT_TRUE(onItsScreen(w)) << label;
  const QImage img = w->grab().toImage();
  ASSERT_FALSE(img.isNull()) << label;
  ASSERT_TRUE(img.save(screenshotFolder() + "/" + name + ".png")) << label;
  const QRgb first = img.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < img.height() && !varied; y += 3)
    for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != first;
  EXPECT_TRUE(varied) << label << " is blank";
  if (!checkTexts) return;
  const auto misfits = textMisfits(w);
  EXPECT_TRUE(misfits.empty()) << label << joined(misfits);
}

}  // namespace vxtest
