// The program's main road end to end: the real windows and modules (offscreen) against the
// simulated instrument on a pseudo-terminal: find it, download into a document, save and
// load, export, attach a GPS log from a drive, control it online, update its firmware.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CapturedLog.h"
#include "link/kwSerialDevice.h"
#include "vxApplication.h"
#include "vxClock.h"
#include "vxDrives.h"
#include "vxIni.h"
#include "vxOnlineControls.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxUi.h"
#include "vxsim.h"
#include "wqData.h"
#include "wqDevice.h"
#include "wqExport16.h"
#include "wqGeneral.h"
#include "OnLineForm.h"
#include "wqMain.h"
#include "wqVerdanixForm16.h"

namespace fs = std::filesystem;

namespace {

using vxtest::readFile;

// One drive whose root is a folder of the test.
struct FakeDrives : vx::TDriveSource {
  std::vector<vx::TDrive> list;
  std::vector<vx::TDrive> drives() override { return list; }
};

class ProgramRoad : public testing::Test {
protected:
  void SetUp() override {
    setenv("VERDANIX_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
    initApplication();
    verdanix::TSerialDevice::watchIntervalMs = 50;
    options.image = demo.image;
    options.calibrationTable = vxsamples::calibrationTableReply();
    options.memSize = 8192;
    options.restartQuietMs = 100;
    options.clockRuns = false;
    port = sim.start(options);
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
    fmMain = new TfmMain();
    Device = new TDevice();
    Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
    Data = new TData();
    fmGeneral = new TfmGeneral(fmMain);
    installOnlineWindows({[] { return static_cast<QWidget*>(fmMain); }, {}, {}});
    fmMain->AttachDevice();
  }
  void TearDown() override {
    fmMain->closeAllPages();
    delete fmGeneral;
    delete Data;
    Data = nullptr;
    delete Device;
    Device = nullptr;
    delete fmMain;
    sim.stop();
    verdanix::TSerialDevice::watchIntervalMs = 1000;
    doneApplication();
  }
  // Device ID, and the instrument is known and idle.
  void findInstrument() {
    fmMain->meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
  }
  size_t count(const std::string& command) {
    auto c = sim.commands();
    return size_t(std::count(c.begin(), c.end(), command));
  }
  TVerdanixForm16* view(int page) { return dynamic_cast<TVerdanixForm16*>(fmMain->page(page)->Tag); }

  vxtest::TempFolder dir;
  vx::QtPump pump;
  vx::TScriptedUi ui;
  vxsim::Simulator sim;
  vxsim::Options options;
  vxsamples::Sample demo = vxsamples::demoImage();
  std::string port;
};

TEST_F(ProgramRoad, DeviceIdDownloadSaveLoadAndExports) {
  findInstrument();
  EXPECT_EQ(fmMain->panelText(0), "Device: Verdanix-0001");
  EXPECT_EQ(fmMain->panelText(1), "Version: 1.3.1.6");
  // No picture of this very unit: the picture of its model "Verdanix" replaces the background.
  QPixmap model(QString(VX_BINARY_DIR) + "/Image/Verdanix.png");
  ASSERT_FALSE(model.isNull());
  EXPECT_EQ(fmMain->imgBackground->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
            model.toImage().convertToFormat(QImage::Format_ARGB32));
  EXPECT_EQ(fmMain->panelText(2), std::to_string(demo.image.size()) + " of 8192 Bytes used");
  ASSERT_TRUE(fmMain->meDownload->isEnabled());
  // The search: identification, version, memory size and last address (each confirmed by a
  // probe behind it) and the table (read until two readings agree), as sent.
  auto commands = sim.commands();
  std::vector<std::string> search(commands.begin(), commands.begin() + std::min<size_t>(commands.size(), 10));
  EXPECT_EQ(search, (std::vector<std::string>{"WH", "VE", "MS", "VE", "ML", "VE", "CT", "VE", "CT", "WH"}));

  std::vector<int> progress;
  bool gaugeShown = false;
  QObject::connect(fmMain->Gauge, &QProgressBar::valueChanged, [&](int v) {
    progress.push_back(v);
    gaugeShown = gaugeShown || fmMain->Gauge->isVisibleTo(fmMain);
  });
  fmMain->btDownloadClick();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(gaugeShown);
  EXPECT_FALSE(fmMain->Gauge->isVisibleTo(fmMain));
  ASSERT_EQ(fmMain->pageCount(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  EXPECT_EQ(vx::fromQ(fmMain->PageControl->tabText(0)), "Untitled - 1");
  EXPECT_EQ(Device->state(), 2);
  std::string output = readFile(dir.file("state") + "/output.bin");
  EXPECT_EQ(output, std::string(demo.image.begin(), demo.image.end()));
  EXPECT_FALSE(view(0)->datasets().empty());
  EXPECT_TRUE(fmMain->activeView()->isModified());
  // The block reads of the download, each followed by the acknowledgement.
  EXPECT_EQ(count(std::string("MR0:256\0", 8)), 1u);
  EXPECT_GE(count("OK"), (demo.image.size() + 255) / 256);

  // A second download with "Add to opened" merges into the page.
  fmMain->btDownloadClick();
  EXPECT_EQ(fmMain->pageCount(), 1);
  size_t merged = view(0)->datasets().size();

  // Save, then load it back with "Add to opened" off: the same document.
  std::string saved = dir.file("field.dat");
  ui.files = {saved};
  fmMain->meSaveClick();
  EXPECT_FALSE(fmMain->activeView()->isModified());
  fmGeneral->cbAddToOpened->setChecked(false);
  ui.files = {saved};
  fmMain->btOpenClick();
  ASSERT_EQ(fmMain->pageCount(), 2);
  EXPECT_EQ(view(1)->datasets().size(), merged);
  EXPECT_EQ(view(1)->exportJSON(), view(0)->exportJSON());

  // JSON export: valid, lower case, one object per measurement.
  std::string json = dir.file("field.json");
  ui.files = {json};
  fmMain->meExportJSONClick();
  std::string text = readFile(json);
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 0);
  auto parsed = nlohmann::json::parse(text);  // UTF-8 as the file stands
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), merged);

  // Text export through its dialog.
  std::string txt = dir.file("field.txt");
  ui.modals = {[&](QDialog* d) {
    auto* dialog = qobject_cast<TfmExport16*>(d);
    EXPECT_NE(dialog, nullptr);
    for (QCheckBox* box : dialog->itemBoxes) box->setChecked(true);
    ui.files.push_back(txt);
    dialog->btOk->click();
    return int(vx::mrOk);
  }};
  fmMain->meExportClick();
  std::string exported = readFile(txt);
  EXPECT_EQ(exported.rfind("Verdanix ASCII Export File\n", 0), 0u) << exported.substr(0, 80);
}

TEST_F(ProgramRoad, EraseMemoryAsksFirstAndOnlyYesErases) {
  findInstrument();
  ASSERT_TRUE(fmMain->meErase->isEnabled());
  ui.answers = {vx::mrNo};
  fmMain->meEraseClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Erase all data in the instrument?");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_EQ(ui.messages[0].buttons, unsigned(vx::mbYes | vx::mbNo | vx::mbDefaultNo));
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(sim.memory(), demo.image);
  ui.answers = {vx::mrYes};
  fmMain->meEraseClick();
  EXPECT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(count("ME"), 1u);
  EXPECT_TRUE(sim.memory().empty());
  EXPECT_EQ(Device->state(), 2);
}

TEST_F(ProgramRoad, ARefusedEraseIsSaidAndKeepsTheMemory) {
  findInstrument();
  vxsim::Fault refuse;
  refuse.command = "ME";
  refuse.kind = vxsim::Fault::Kind::Reply;
  refuse.text = "ER";
  sim.injectFault(refuse);
  ui.answers = {vx::mrYes};
  fmMain->meEraseClick();
  EXPECT_EQ(count("ME"), 1u);
  EXPECT_EQ(sim.faultsApplied("ME", vxsim::Fault::Kind::Reply), 1);
  EXPECT_EQ(sim.memory(), demo.image);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, "The instrument's memory was not erased.\nIts measurements are still in it.");
  EXPECT_EQ(ui.messages[1].kind, vx::TMsgKind::Error);
  EXPECT_EQ(Device->state(), 2);
}

// Every status of "ME" comes behind a stray byte: the instrument erased its memory, but never
// told so in a way the program can trust. The box says the erase is unknown, not undone.
TEST_F(ProgramRoad, AnEraseNeverConfirmedIsSaidToBeUnknown) {
  findInstrument();
  vxsim::Fault stray;
  stray.command = "ME";
  stray.kind = vxsim::Fault::Kind::Stray;
  stray.value = 1;
  stray.count = -1;
  sim.injectFault(stray);
  ui.answers = {vx::mrYes};
  fmMain->meEraseClick();
  EXPECT_GE(sim.faultsApplied("ME", vxsim::Fault::Kind::Stray), 1);
  EXPECT_TRUE(sim.memory().empty());
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, "The instrument did not confirm the erase: its memory may have been erased.");
  EXPECT_EQ(ui.messages[1].kind, vx::TMsgKind::Error);
}

TEST_F(ProgramRoad, EraseAfterDownloadRunsUnasked) {
  fmGeneral->cbMemoryErase->setChecked(true);
  findInstrument();
  fmMain->btDownloadClick();
  ASSERT_EQ(fmMain->pageCount(), 1);
  EXPECT_TRUE(ui.messages.empty()) << ui.messages[0].text;
  EXPECT_EQ(count("ME"), 1u);
  EXPECT_TRUE(sim.memory().empty());
  EXPECT_EQ(readFile(dir.file("state") + "/output.bin"), std::string(demo.image.begin(), demo.image.end()));
}

// Settings: "Memory Erase" ticked and the dialog cancelled (Esc, then the Cancel button):
// the download that follows leaves the instrument's memory as it was.
TEST_F(ProgramRoad, ACancelledMemoryEraseErasesNothing) {
  findInstrument();
  for (bool escape : {true, false}) {
    ui.modals = {[escape](QDialog* d) {
      auto* settings = qobject_cast<TfmGeneral*>(d);
      EXPECT_NE(settings, nullptr);
      if (!settings) return int(vx::mrCancel);
      settings->show();
      settings->cbMemoryErase->click();
      EXPECT_TRUE(settings->cbMemoryErase->isChecked());
      if (escape) QTest::keyClick(settings, Qt::Key_Escape);
      else settings->btCancel->click();
      return int(vx::mrCancel);
    }};
    fmMain->meSettingsClick();
    EXPECT_TRUE(ui.modals.empty());
    EXPECT_FALSE(fmGeneral->cbMemoryErase->isChecked());
    fmMain->btDownloadClick();
    EXPECT_EQ(count("ME"), 0u) << escape;
    EXPECT_EQ(sim.memory(), demo.image) << escape;
  }
  EXPECT_EQ(fmMain->panelText(2).find("0 of"), std::string::npos) << fmMain->panelText(2);
  EXPECT_EQ(vx::TRegIniFile("Software\\Ardeno\\Verdanix\\General").readString("AfterDownload", "MemoryErase", "0"), "0");
}

TEST_F(ProgramRoad, AttachGpsFileFindsTheLogOnAFakedDrive) {
  FakeDrives drives;
  std::string root = dir.file("usb") + "/";
  fs::create_directories(root);
  std::string log = vxsamples::gpxTrack(vxsamples::demoTrack(int(vx::currentClock().utcOffsetSeconds() / 60)));
  fs::create_directories(root + "GARMIN/GPX/CURRENT");
  std::ofstream(root + "GARMIN/GPX/CURRENT/CURRENT.GPX", std::ios::binary)
      << log;
  drives.list = {{"/nonexistent-cd/", vx::TDriveType::CdRom, true}, {root, vx::TDriveType::Removable, true}};
  vx::TDriveSource* previous = vx::setDriveSource(&drives);
  ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat"};
  fmMain->btOpenClick();
  ASSERT_EQ(fmMain->pageCount(), 1);
  fmMain->meAttachGPSFileClick();
  vx::setDriveSource(previous);
  ASSERT_FALSE(ui.messages.empty());
  // The stored record's measurements all carry a position of their own already.
  EXPECT_EQ(ui.messages.back().text, "GPS information added\nEvery measurement already had a position.");
  EXPECT_EQ(ui.messages.back().kind, vx::TMsgKind::Information);
  EXPECT_TRUE(fmMain->activeView()->isModified());
}

TEST_F(ProgramRoad, OnlineControlBuildsItsWindowAndTogglesOff) {
  findInstrument();
  ASSERT_TRUE(fmMain->meOnlineControl->isEnabled());
  fmMain->meOnlineControlClick();
  ASSERT_NE(fmMain->OnlineForm, nullptr);
  EXPECT_GE(count(std::string("DI\0", 3)), 1u);
  EXPECT_GE(count(std::string("GP\0", 3)), 1u);
  // The user's actions reach the instrument: a switch, the clock and a protocol button.
  auto* online = dynamic_cast<TFormOnLine*>(fmMain->OnlineForm);
  ASSERT_NE(online, nullptr);
  ASSERT_TRUE(online->switchTab() && online->timeTab() && online->protocolTab());
  static_cast<QAbstractButton*>(online->switchTab()->groups.at(0)->button(0))->click();
  online->timeTab()->clocks.at(0).sync->click();
  online->protocolTab()->buttons.at(0)->click();
  auto z = [](const std::string& s) { return s + std::string(1, '\0'); };
  ASSERT_TRUE(sim.waitFor([&](const vxsim::Simulator& x) {
    auto c = x.commands();
    return !c.empty() && c.back() == z("RPA");
  }, 10000));
  auto c = sim.commands();
  EXPECT_NE(std::find(c.begin(), c.end(), z("DSLD0")), c.end());
  EXPECT_NE(std::find_if(c.begin(), c.end(), [](const std::string& x) { return x.rfind("DSTM", 0) == 0 && x.size() == 17; }),
            c.end());
  fmMain->meOnlineControlClick();
  EXPECT_EQ(fmMain->OnlineForm, nullptr);
  // Closed by its own close button, the window lets go of the main window too.
  fmMain->meOnlineControlClick();
  ASSERT_NE(fmMain->OnlineForm, nullptr);
  fmMain->OnlineForm->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(fmMain->OnlineForm, nullptr);
}

// An instrument lost while its online window is open: the window stays, and none of its
// commands can be used until the instrument is found again.
TEST_F(ProgramRoad, TheOnlineWindowsCommandsAreDisabledOnceTheInstrumentIsLost) {
  findInstrument();
  fmMain->meOnlineControlClick();
  auto* online = dynamic_cast<TFormOnLine*>(fmMain->OnlineForm);
  ASSERT_NE(online, nullptr);
  ASSERT_TRUE(online->switchTab() && online->timeTab() && online->protocolTab());
  auto controls = [&] {
    std::vector<QWidget*> all;
    for (auto* b : online->protocolTab()->buttons) all.push_back(b);
    for (auto* group : online->switchTab()->groups)
      for (int i = 0; i < group->count(); ++i) all.push_back(group->button(i));
    all.push_back(online->timeTab()->clocks.at(0).sync);
    return all;
  };
  ASSERT_FALSE(controls().empty());
  for (QWidget* w : controls()) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  sim.stop();  // the cable is pulled
  ASSERT_TRUE(QTest::qWaitFor([] { return Device->deviceName().empty(); }, 30000));
  EXPECT_EQ(fmMain->panelText(0), "Device: Not Connected");
  ASSERT_EQ(fmMain->OnlineForm, online);
  for (QWidget* w : controls()) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(fmMain->meOnlineControl->isEnabled());
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ProgramRoad, UpdateFirmwareUploadsThroughTheBootLoaderAndSearchesAgain) {
  findInstrument();
  std::string firmware;
  for (int i = 0; i < 600; ++i) firmware += char(i * 13 + 5);
  std::string path = dir.file("VX000002.bxn");
  std::ofstream(path, std::ios::binary) << firmware;
  ui.answers = {vx::mrOk, vx::mrOk};
  ui.files = {path};
  fmMain->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[1].text, "All data will be lost");
  EXPECT_EQ(ui.messages[2].text, "Programming completed successfully.");
  EXPECT_EQ(ui.messages[2].kind, vx::TMsgKind::Information);
  EXPECT_EQ(ui.messages[2].buttons, unsigned(vx::mbOK | vx::mbStayOnTop));  // kept on top of all windows
  vxsim::Bytes written = sim.firmware();
  ASSERT_GE(written.size(), firmware.size());
  EXPECT_EQ(std::string(written.begin(), written.begin() + long(firmware.size())), firmware);
  EXPECT_EQ(count("RB"), 1u);
  EXPECT_EQ(count("RN"), 1u);
  EXPECT_EQ(vx::TRegIniFile(verdanix::kSettingsKey).readString("Config", "BxnPath", ""), dir.path() + "/");
  // The program searches again and finds the instrument back in normal mode.
  ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
  EXPECT_FALSE(Device->isBootMode());
}

// The sample firmware file shipped for trying the update on the simulated instrument: the
// firmware dialog shows its name, and it uploads whole.
TEST_F(ProgramRoad, TheShippedSampleFirmwareUploads) {
  const std::string path = std::string(VX_SOURCE_DIR) + "/tests/fixtures/VX000001.bxn";
  const std::string firmware = readFile(path);
  ASSERT_FALSE(firmware.empty());
  const std::string& filter = fmMain->dlgOpenBxn.filter;
  const std::string pattern = filter.substr(filter.find('|') + 1);
  EXPECT_EQ(::fnmatch(pattern.c_str(), "VX000001.bxn", 0), 0) << filter;
  findInstrument();
  ui.answers = {vx::mrOk, vx::mrOk};
  ui.files = {path};
  fmMain->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[2].text, "Programming completed successfully.");
  const vxsim::Bytes written = sim.firmware();
  EXPECT_EQ(std::string(written.begin(), written.end()), firmware);
  ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
  EXPECT_EQ(Device->version(), vxsamples::kDemoFirmwareVersion);
}

TEST_F(ProgramRoad, AnEmptyFirmwareFileIsRefusedBeforeAnyCommand) {
  findInstrument();
  std::string path = dir.file("VX000003.bxn");
  std::ofstream(path, std::ios::binary).flush();
  ui.answers = {vx::mrOk, vx::mrOk};
  ui.files = {path};
  fmMain->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_EQ(ui.messages[2].text, "The firmware file is empty.\nProgramming failed.");
  EXPECT_EQ(ui.messages[2].kind, vx::TMsgKind::Error);
  EXPECT_EQ(ui.messages[2].buttons, unsigned(vx::mbOK | vx::mbStayOnTop));
  EXPECT_EQ(count("RB"), 0u);
  EXPECT_EQ(count("PE"), 0u);
}

}  // namespace
