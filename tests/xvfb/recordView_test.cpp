// Pictures of a record view of the demo image: the grid, the notes and every chart page, and
// the export dialog built for it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextCursor>
#include <QTest>
#include <cstdlib>

#include "CapturedLog.h"
#include "Screenshot.h"
#include "ProtocolMeasurements.h"
#include "records/kwRecords.h"
#include "vxFit.h"
#include "vxSamples.h"
#include "wqExport16.h"
#include "wqVerdanixForm16.h"

namespace {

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
    vx::fitToScreen(&view);  // a smaller screen gets a smaller view
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_GT(view.PageControl1->count(), 2);
    for (int i = 0; i < view.PageControl1->count(); ++i) {
      view.PageControl1->setCurrentIndex(i);
      vxtest::shoot(&view, QString("record-view-%1").arg(i));
    }
    // The notes with a letter they cannot store, and the page's word about it.
    view.PageControl1->setCurrentWidget(view.TabSheet2);
    view.Notes->moveCursor(QTextCursor::End);
    view.Notes->insertPlainText(QString::fromUtf8("\n\u0158epka, south field"));
    EXPECT_FALSE(view.NotesNotice->isHidden());
    vxtest::shoot(&view, "record-view-notes-notice");
    view.PageControl1->setCurrentIndex(0);
    const auto cells = vxtest::tableMisfits(view.Grid);
    EXPECT_TRUE(cells.empty()) << vxtest::joined(cells);
    // A window too short for the Value row: the row keeps its height and the grid scrolls.
    view.resize(900, 260);
    vxtest::shoot(&view, "record-view-short");
    const auto shortCells = vxtest::tableMisfits(view.Grid);
    EXPECT_TRUE(shortCells.empty()) << vxtest::joined(shortCells);
    view.resize(1200, 640);
    vx::fitToScreen(&view);
    // The export dialog as its command opens it, centred on the view's window.
    TfmExport16 dialog(&view);
    dialog.BuildItemBoxes(view.datasets());
    vx::centreOn(&dialog, view.frameGeometry());
    vxtest::shoot(&dialog, "export");
  }
  unsetenv("VERDANIX_CONFIG_HOME");
}

}  // namespace
