// A picture of the main window after a download from the simulated instrument: the page of
// the downloaded record, the instrument's picture and its status.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <cstdlib>

#include "CapturedLog.h"
#include "kwSerialDevice.h"
#include "vxApplication.h"
#include "vxIni.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxUi.h"
#include "vxsim.h"
#include "wqData.h"
#include "wqDevice.h"
#include "wqMain.h"

namespace {

TEST(Screenshots, MainWindowAfterADownload) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.file("config").c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  initApplication();
  // Lowered for this test and set back to 1000 after the simulator stops, so later tests in the
  // run see that value.
  verdanix::TSerialDevice::watchIntervalMs = 50;
  vx::QtPump pump;
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsamples::demoImage().image;
  options.calibrationTable = vxsamples::calibrationTableReply();
  options.memSize = 8192;
  options.clockRuns = false;
  std::string port = sim.start(options);
  // The port name that start returned is saved as the configured port and also given first to the
  // finder below.
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
  {
    vx::TScriptedUi ui;
    TfmMain main;
    Device = new TDevice();
    Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
    Data = new TData();
    main.AttachDevice();
    main.meDeviceIDClick();
    // Waits up to 30000 ms for state 2 together with a non-empty device name; the download starts
    // only after both hold.
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
    main.btDownloadClick();
    // On failure this shows the first message the scripted UI recorded, or an empty string when
    // there was none.
    ASSERT_EQ(main.pageCount(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
    main.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&main));
    QApplication::processEvents();
    const QImage img = main.grab().toImage();
    ASSERT_FALSE(img.isNull());
    const QString folder = QString(VX_BINARY_DIR) + "/screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(img.save(folder + "/main-window-after-download.png"));
    bool varied = false;
    // Compares every third pixel in each direction with the top-left one and stops at the first
    // difference; an 800 by 640 picture gives at most 267 by 214 samples.
    for (int y = 0; y < img.height() && !varied; y += 3)
      for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != img.pixel(0, 0);
    EXPECT_TRUE(varied) << "the picture is blank";
    main.closeAllPages();
    delete Data;
    Data = nullptr;
    delete Device;
    Device = nullptr;
  }
  sim.stop();
  verdanix::TSerialDevice::watchIntervalMs = 1000;
  doneApplication();
}

}  // namespace
