// Draws the windows on a real X server (Xvfb) and writes them as PNGs into the build folder
// for a person to look at. Each must be drawn and show every text whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdlib>

#include "CapturedLog.h"
#include "Screenshot.h"
#include "wqAbout.h"
#include "wqDevice.h"
#include "formulas/kwFormulaList.h"
#include "vxApplication.h"
#include "vxFit.h"
#include "vxUi.h"
#include "wqData.h"
#include "wqGeneral.h"
#include "link/kwSerialDevice.h"
#include "vxIni.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxsim.h"
#include "wqMain.h"

namespace {

using vxtest::shoot;

TEST(Screenshots, MainWindowAndDialogs) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  initApplication();
  Device = new TDevice();
  verdanix::TFormulaList::instance()->setFolder("");  // the shipped protocols, as the program has them
  Data = new TData();
  {
    TfmMain main;
    main.AttachDevice();
    shoot(&main, "main-window");
    vxtest::shootScreen("screen-main-window");
    vx::TScriptedUi ui;
    ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat"};
    main.btOpenClick();
    EXPECT_EQ(main.pageCount(), 1);
    shoot(&main, "main-window-with-record");
    vxtest::shootScreen("screen-main-window-with-record");
    // A transfer's gauge in the status bar, and a window smaller than the background picture.
    Device->setState(3);
    main.downloadProgress(57);
    shoot(&main, "main-window-downloading");
    Device->setState(2);
    // Every size is allowed: a window this small cuts its status texts and scrolls its tabs,
    // so only the picture is looked at (the background stays behind the pages).
    main.resize(main.minimumSizeHint().width(), 300);
    shoot(&main, "main-window-small", false);
    main.resize(800, 640);
    vx::centreOn(&main, vx::screenRoom(&main));
    // The dialogs as their commands open them, centred on the main window.
    TfmGeneral settings(&main);
    TfmAbout about(&main);
    fmGeneral = &settings;
    fmAbout = &about;
    for (const char* name : {"settings", "about"}) {
      ui.modals = {[&](QDialog* d) {
        shoot(d, name);
        vxtest::shootScreen(QString("screen-") + name);
        d->hide();
        return int(vx::mrCancel);
      }};
      if (name == std::string("settings")) main.meSettingsClick();
      else main.meAboutClick();
      EXPECT_TRUE(ui.modals.empty()) << name;
    }
    fmGeneral = nullptr;
    fmAbout = nullptr;
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  doneApplication();
}

// The main window after Device ID and a download from the simulated instrument.
TEST(Screenshots, MainWindowAfterADownload) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  vx::QtPump pump;
  initApplication();
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsamples::demoImage().image;
  options.calibrationTable = vxsamples::calibrationTableReply();
  options.memSize = 8192;
  options.clockRuns = false;
  std::string port = sim.start(options);
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
  Device = new TDevice();
  Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
  verdanix::TFormulaList::instance()->setFolder("");
  Data = new TData();
  {
    TfmMain main;
    main.AttachDevice();
    main.meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
    vx::TScriptedUi ui;
    main.btDownloadClick();
    EXPECT_EQ(main.pageCount(), 1);
    shoot(&main, "main-window-after-download");
    main.closeAllPages();
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  sim.stop();
  doneApplication();
}

}  // namespace
