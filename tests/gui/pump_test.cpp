/*
 * Checks that the test's Qt application runs offscreen and that its event loop fires a zero-delay
 * timer, then quits.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

TEST(GuiHarness, OffscreenApplicationRunsItsLoop) {
  ASSERT_NE(qApp, nullptr);
  EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; qApp->quit(); });
  qApp->exec();
  EXPECT_TRUE(fired);
}
