// Pictures of a record view of the demo image: the grid, the notes and every chart page, and
// the export dialog built for it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>
#include <cstdlib>

#include "CapturedLog.h"
#include "ProtocolMeasurements.h"
#include "kwRecords.h"
#include "vxSamples.h"
#include "wqExport16.h"
#include "wqVerdanixForm16.h"

namespace {

QString recordShotFolder() {
  QString dir = QString(VX_BINARY_DIR) + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

// Saves the widget's picture; it must hold more than one colour.
void shootPage(QWidget* w, const QString& name) {
  QApplication::processEvents();
  QImage img = w->grab().toImage();
  ASSERT_FALSE(img.isNull()) << name.toStdString();
  ASSERT_TRUE(img.save(recordShotFolder() + "/" + name + ".png")) << name.toStdString();
  const QRgb first = img.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < img.height() && !varied; y += 3)
    for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != first;
  EXPECT_TRUE(varied) << name.toStdString() << " is blank";
}

TEST(Screenshots, RecordViewWithItsCharts) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::CapturedLog log;
  const vxsamples::Sample demo = vxsamples::demoImage();
  const int n = static_cast<int>(demo.image.size());
  kw::TRef<verdanix::TVerdanixRecord16> record(new verdanix::TVerdanixRecord16(
      verdanix::TVxData::copyImage(demo.image.data(), n), n, nullptr));
  record->setDescription(0, "first leaf");
  record->notes = "Field day\nnorth slope";
  {
    TVerdanixForm16 view(nullptr, record.get());
    view.setCaption("demo");
    view.resize(1200, 640);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_GT(view.PageControl1->count(), 2);
    for (int i = 0; i < view.PageControl1->count(); ++i) {
      view.PageControl1->setCurrentIndex(i);
      shootPage(&view, QString("record-view-%1").arg(i));
    }
    TfmExport16 dialog(&view);
    dialog.BuildItemBoxes(view.datasets());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    shootPage(&dialog, "export");
  }
  unsetenv("VERDANIX_CONFIG_HOME");
}

}  // namespace
