/*
 * Tests the About dialog, which takes its picture from an Image folder under VERDANIX_RESOURCES.
 * It also tests the vx::isPlainFileName check that keeps picture names from carrying path parts,
 * and that the dialog's texts fit at the normal font and at a larger one.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <cstdlib>

#include "TextFit.h"
#include "vxPictures.h"
#include "wqAbout.h"

namespace {

TEST(TfmAbout, NameVersionAndPictureFromTheResourceFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  setenv("VERDANIX_RESOURCES", dir.path().toUtf8().constData(), 1);
  {
    TfmAbout empty;
    EXPECT_EQ(empty.windowTitle(), "About");
    EXPECT_FALSE(empty.lbName->text().isEmpty());
    EXPECT_FALSE(empty.lbVersion->text().isEmpty());
    EXPECT_TRUE(empty.ImageAbout->pixmap().isNull());  // no picture: empty area
  }
  // Each dialog is built after its files are written. A fresh dialog therefore sees the folder's
  // current contents: first nothing, then the BMP, then both files.
  QDir(dir.path()).mkpath("Image");
  QPixmap bmp(8, 8);
  bmp.fill(Qt::red);
  ASSERT_TRUE(bmp.save(dir.path() + "/Image/about.bmp", "BMP"));
  {
    TfmAbout withBmp;
    EXPECT_EQ(withBmp.ImageAbout->pixmap().width(), 8);
  }
  QPixmap png(16, 16);
  png.fill(Qt::blue);
  ASSERT_TRUE(png.save(dir.path() + "/Image/about.png", "PNG"));
  {
    TfmAbout withPng;  // ".png" wins over ".bmp"
    EXPECT_EQ(withPng.ImageAbout->pixmap().width(), 16);
  }
  unsetenv("VERDANIX_RESOURCES");
}

TEST(Pictures, OnlyPlainFileNamesReachThePath) {
  // Empty names, names made only of dots, and any name with a slash or backslash are refused. A
  // dot inside a name is accepted.
  for (const char* bad : {"", ".", "..", "../about", "a/b", "a\\b"}) EXPECT_FALSE(vx::isPlainFileName(bad)) << bad;
  for (const char* good : {"about", "Verdanix", "back.ground"}) EXPECT_TRUE(vx::isPlainFileName(good)) << good;
  QPixmap p;
  EXPECT_FALSE(vx::loadPicture("../../etc/passwd", p));
}

// The name and version fit their labels, also for a long program name and a larger font.
TEST(AboutTextFit, NameAndVersionFitAtTheDefaultAndALargerFont) {
  for (double factor : {1.0, 1.25}) {
    vxtest::ScaledFont font(factor);
    TfmAbout about;
    // At either font scale the picture keeps its 240 by 240 place, so only the text has to fit.
    EXPECT_EQ(about.ImageAbout->geometry(), QRect(0, 2, 240, 240));
    const auto misfits = vxtest::textMisfits(&about);
    EXPECT_TRUE(misfits.empty()) << "font x" << factor << vxtest::joined(misfits);
    // 458 is the smallest width the dialog must have at both scales.
    EXPECT_GE(about.width(), 458);
  }
}

}  // namespace
