// Draws the windows on a real X server (Xvfb) and writes them as PNGs into the build folder
// for a person to look at. Each must be drawn and show every text whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <cstdlib>

#include "CapturedLog.h"
#include "EraseSwitch.h"
#include "Screenshot.h"
#include "wqAbout.h"
#include "wqDevice.h"
#include "formulas/kwFormulaList.h"
#include "vxApplication.h"
#include "vxDrives.h"
#include "vxFit.h"
#include "vxUi.h"
#include "wqData.h"
#include "wqGeneral.h"
#include "link/kwBlockPlan.h"
#include "link/kwSerialDevice.h"
#include "vxIni.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxsim.h"
#include "wqExport16.h"
#include "wqMain.h"
#include <QCheckBox>
#include <QPushButton>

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

// The files and answers are scripted; the boxes are the real ones, each shot as it shows.
struct ShownBoxes : vx::TScriptedUi {
  std::vector<QString> names;
  vx::TQtUi real;
  int messageBox(vx::TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) override {
    messages.push_back({kind, text, buttons});
    const QString name = messages.size() <= names.size() ? names[messages.size() - 1] : QString("box");
    QTimer::singleShot(0, [name] {
      auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr) << name.toStdString();
      shoot(box, name);
      box->reject();
    });
    return real.messageBox(kind, text, buttons, parent);
  }
};

struct FakeDrives : vx::TDriveSource {
  std::vector<vx::TDrive> list;
  std::vector<vx::TDrive> drives() override { return list; }
};

// The boxes that say what a command did at its edges, with their longest texts.
TEST(Screenshots, BoxesOfCommandsThatFoundNothing) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  vx::QtPump pump;
  initApplication();
  Device = new TDevice();
  verdanix::TFormulaList::instance()->setFolder("");
  Data = new TData();
  {
    TfmMain main;
    main.AttachDevice();
    main.show();
    ShownBoxes ui;
    ui.names = {"box-device-id-no-answer", "box-gps-no-file", "box-export-nothing-selected"};
    // Device ID over ports that do not answer, with long names.
    std::string listed;
    for (int i = 0; i < 3; ++i) {
      const std::string port = dir.file("usb-Field_Instruments_Serial_Adapter_" + std::string(40, 'a' + i) + "-port0");
      std::ofstream(port) << "";
      listed += (listed.empty() ? "" : ":") + port;
    }
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", dir.file("gone"));
    Device->finder().setPortRoots({listed, dir.file("nodev"), dir.file("nosys"), dir.file("noproc")});
    main.meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.messages.empty(); }, 30000));
    // Attach GPS File on seven drives without a GPS log.
    FakeDrives drives;
    for (int i = 0; i < 7; ++i) drives.list.push_back({dir.file("media/field-user/SD-card-of-the-logger-" + std::to_string(i)) + "/",
                                                       vx::TDriveType::Removable, true});
    vx::TDriveSource* previous = vx::setDriveSource(&drives);
    ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat"};
    main.btOpenClick();
    ASSERT_EQ(main.pageCount(), 1);
    main.meAttachGPSFileClick();
    vx::setDriveSource(previous);
    // Export with nothing ticked.
    ui.modals = {[&](QDialog* d) {
      d->show();
      static_cast<TfmExport16*>(d)->btOk->click();
      d->hide();
      return int(vx::mrCancel);
    }};
    main.meExportClick();
    EXPECT_EQ(ui.messages.size(), 3u);
    main.closeAllPages();
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  doneApplication();
}

// The box after a download with the erase on, on a line that damaged an answer and then
// stopped answering while the data were read again: the longest report a download gives.
TEST(Screenshots, BoxOfADownloadWhoseCheckFailed) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  vx::QtPump pump;
  initApplication();
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsamples::demoImage().image;
  options.memSize = 8192;
  options.clockRuns = false;
  sim.injectFault(vxsim::parseFault("MR:checksum:address=1024"));
  // Silent from a few requests into the second reading on (the first reads its blocks up to the
  // damaged one twice).
  const size_t firstReading = verdanix::blockPlan(0, int(options.image.size()), 0).size() + 5;
  sim.injectFault(vxsim::parseFault("MR:silence:skip=" + std::to_string(firstReading + 3) + ",count=-1"));
  std::string port = sim.start(options);
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
  vxtest::EraseSwitch erase;
  erase.erase = true;
  vx::TGeneralSettings* previous = vx::setGeneralSettings(&erase);
  Device = new TDevice();
  Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
  verdanix::TFormulaList::instance()->setFolder("");
  Data = new TData();
  {
    TfmMain main;
    main.AttachDevice();
    main.show();
    main.meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
    ShownBoxes ui;
    ui.names = {"box-download-check-failed"};
    main.btDownloadClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text.rfind("The instrument's memory was not erased.", 0), 0u) << ui.messages[0].text;
    EXPECT_EQ(main.pageCount(), 1);
    main.closeAllPages();
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  vx::setGeneralSettings(previous);
  sim.stop();
  doneApplication();
}

// The box of the menu's erase whose status never came clean (a stray byte in front of every
// "OK"): the instrument erased, but the program cannot say so. The question before it is
// answered Yes unseen.
TEST(Screenshots, BoxOfAnEraseNeverConfirmed) {
  vxtest::TempFolder dir;
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
  vx::QtPump pump;
  initApplication();
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsamples::demoImage().image;
  options.clockRuns = false;
  sim.injectFault(vxsim::parseFault("ME:stray:value=1,count=-1"));
  std::string port = sim.start(options);
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
  Device = new TDevice();
  Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
  verdanix::TFormulaList::instance()->setFolder("");
  Data = new TData();
  {
    TfmMain main;
    main.AttachDevice();
    main.show();
    main.meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
    struct AnswerYes : ShownBoxes {
      int messageBox(vx::TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) override {
        if (!(buttons & vx::mbYes)) return ShownBoxes::messageBox(kind, text, buttons, parent);
        messages.push_back({kind, text, buttons});
        return int(vx::mrYes);
      }
    } ui;
    ui.names = {"box-erase-question", "box-erase-unknown"};
    main.meEraseClick();
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[1].text, "The instrument did not confirm the erase: its memory may have been erased.");
    EXPECT_TRUE(sim.memory().empty());
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  sim.stop();
  doneApplication();
}

}  // namespace
