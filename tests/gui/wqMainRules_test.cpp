// The main window's commands by what the connected instrument offers, and the branches of
// Update Firmware that end before anything is uploaded.
#include <gtest/gtest.h>

#include <QPointer>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "CapturedLog.h"
#include "EraseSwitch.h"
#include "MainWindowFixture.h"
#include "link/kwVxDevice.h"
#include "vxApplication.h"
#include "vxIni.h"
#include "link/kwSerialDevice.h"
#include "vxQtPump.h"
#include "vxSettings.h"
#include "vxUi.h"
#include "wqData.h"
#include "wqDataForm.h"
#include "wqDevice.h"
#include "wqMain.h"
#include "wqOnline11.h"

namespace {

// An instrument that offers the given features, found in normal or in boot mode.
class OfferingInstrument : public verdanix::TVxDevice {
public:
  OfferingInstrument(std::set<int> kinds, bool boot) : TVxDevice(nullptr, "Verdanix-0001"), kinds_(std::move(kinds)) {
    boot_ = boot;
    setIdentification("Verdanix-0001");
    setVersion("1.3.1.6");
  }
  bool supports(int kind) override { return kinds_.count(kind) != 0; }
  int memSize() override { return 8192; }
  int memLast() override { return 1234; }

private:
  std::set<int> kinds_;
};

// The general settings with "Memory Erase" as the test sets it, the rest the defaults, in
// use while it lives.
struct EraseAfterDownload : vxtest::EraseSwitch {
  EraseAfterDownload() : previous(vx::setGeneralSettings(this)) {}
  ~EraseAfterDownload() override { vx::setGeneralSettings(previous); }
  vx::TGeneralSettings* previous;
};

// An instrument whose memory makes no record (no record begins with its first byte). Its
// first reading is exact; a reading after it fails, or changes the byte at `changed` (each
// reading another way, so no two agree there). It counts the erases it is asked for.
class UnreadableMemory : public verdanix::TVxDevice {
public:
  enum class Again { Fails, Differs };
  // `damagedFrom`: where the first reading saw a damaged answer (-1: it saw none).
  UnreadableMemory(Again again, long changed, int& erases, int damagedFrom = -1)
      : TVxDevice(nullptr, "Verdanix-0001"), again_(again), changed_(changed), erases_(erases), seenFrom_(damagedFrom) {
    setIdentification("Verdanix-0001");
    setVersion("1.3.1.6");
    for (int i = 0; i < 600; ++i) image_.push_back(static_cast<unsigned char>(i * 7 + 3));
    image_[0] = 0xEE;
  }
  bool supports(int kind) override { return kind == verdanix::kDownload || kind == verdanix::kMemoryErase; }
  int memSize() override { return 8192; }
  int memLast() override { return int(image_.size()); }
  bool readImage(verdanix::TProgress, std::vector<unsigned char>& image, verdanix::TMemoryReading::Checked) override {
    image = image_;
    damagedFrom_ = seenFrom_;
    return true;
  }
  bool readPlan(verdanix::TProgress, const std::vector<verdanix::TBlock>& plan, unsigned char* image) override {
    ++readings_;
    if (again_ == Again::Fails) {
      cause_ = "The instrument did not answer.";
      return false;
    }
    for (const verdanix::TBlock& k : plan) {
      std::copy(image_.begin() + k.start, image_.begin() + k.end(), image + k.start);
      if (changed_ >= k.start && changed_ < k.end()) image[changed_] ^= static_cast<unsigned char>(readings_);
    }
    return true;
  }
  bool memoryErase() override {
    ++erases_;
    return true;
  }
  const std::vector<unsigned char>& image() const { return image_; }

private:
  Again again_;
  long changed_;
  int& erases_;
  int seenFrom_;
  int readings_ = 0;
  std::vector<unsigned char> image_;
};

// A modified document that records its saves.
class SavedView : public TDataForm {
public:
  SavedView() { setCaption("doc"); }
  bool isModified() override { return true; }
  void save(const std::string& path) override { saved.push_back(path); }
  void exportData() override {}
  std::string exportJSON() override { return "[]"; }
  bool addData(verdanix::TVxData*) override { return false; }
  verdanix::TVxData* data() override { return nullptr; }
  std::vector<std::string> saved;
};


class MainWindowRules : public vxtest::MainWindowFixture {
protected:
  void prepareDevice() override {
    // No port to find: the remembered one is gone, the device folders are empty.
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", dir.file("nodev/ttyUSB7"));
    Device->finder().setPortRoots({"", dir.file("nodev"), dir.file("nosys")});
  }
  // The instrument as the finder hands it over (without starting a watch on it).
  void connect(std::set<int> kinds, bool boot) {
    Device->finder().setDevice(verdanix::resultNone, new OfferingInstrument(std::move(kinds), boot));
  }
  vx::QtPump pump;  // serves what the search hands to this thread
};

TEST_F(MainWindowRules, InstrumentCommandsFollowItsFeaturesAndBootMode) {
  using namespace verdanix;
  const std::set<int> all = {kDownload, kFirmwareUpload, kMemoryErase, kOnlineControl};
  struct Row {
    std::set<int> kinds;
    bool boot;
    bool download, erase, online, firmware;
    const char* panel2;
  };
  const Row rows[] = {
      {all, false, true, true, true, true, "1234 of 8192 Bytes used"},
      {all, true, false, false, false, true, "Boot Mode"},  // only a new program can be loaded
      {{kDownload}, false, true, false, false, false, "1234 of 8192 Bytes used"},
      {{kFirmwareUpload, kOnlineControl}, false, false, false, true, true, "1234 of 8192 Bytes used"},
      {{}, false, false, false, false, false, "1234 of 8192 Bytes used"},
  };
  for (const Row& r : rows) {
    connect(r.kinds, r.boot);
    SCOPED_TRACE(r.panel2 + std::string(r.boot ? " boot" : "") + " kinds " + std::to_string(r.kinds.size()));
    EXPECT_EQ(main->meDownload->isEnabled(), r.download);
    EXPECT_EQ(main->btDownload->isEnabled(), r.download);
    EXPECT_EQ(main->meErase->isEnabled(), r.erase);
    EXPECT_EQ(main->meOnlineControl->isEnabled(), r.online);
    EXPECT_EQ(main->meUpdateFirmware->isEnabled(), r.firmware);
    EXPECT_EQ(main->panelText(0), "Device: Verdanix-0001");
    EXPECT_EQ(main->panelText(1), "Version: 1.3.1.6");
    EXPECT_EQ(main->panelText(2), r.panel2);
    // Not idle: nothing the instrument offers is open to the user.
    for (int state : {1, 3, 4, 6}) {
      Device->setState(state);
      for (QAction* a : {main->meDownload, main->meErase, main->meOnlineControl, main->meUpdateFirmware})
        EXPECT_FALSE(a->isEnabled()) << state << " " << a->objectName().toStdString();
    }
    Device->setState(2);
  }
  Device->setState(1);
  EXPECT_EQ(main->panelText(2), "Searching on ");  // no port tried yet
  Device->setState(2);
}

TEST_F(MainWindowRules, FirmwareFileDialogCancelledStartsNoSearch) {
  ui.answers = {vx::mrOk};
  ui.files = {""};
  main->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  ASSERT_EQ(ui.fileDialogs.size(), 1u);
  EXPECT_EQ(ui.fileDialogs[0].filter, "binary file (*.bxn)|VX??????.bxn");
  EXPECT_FALSE(Device->finder().searching());
  EXPECT_EQ(Device->state(), 2);
}

TEST_F(MainWindowRules, FirmwareDeclinedAtAllDataWillBeLostSearchesAgain) {
  std::string path = dir.file("VX000001.bxn");
  std::ofstream(path, std::ios::binary) << "firmware";
  ui.answers = {vx::mrOk, vx::mrCancel};
  ui.files = {path};
  main->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, "All data will be lost");
  EXPECT_EQ(ui.messages[1].kind, vx::TMsgKind::Warning);
  EXPECT_EQ(ui.messages[1].buttons, unsigned(vx::mbOK | vx::mbCancel | vx::mbDefaultCancel));
  // Nothing was uploaded, and a new search runs (its end is handed to this thread).
  EXPECT_TRUE(Device->finder().searching());
  ASSERT_TRUE(QTest::qWaitFor([] { return !Device->finder().searching() && Device->state() == 2; }, 30000))
      << Device->finder().searching() << " " << Device->state();
  for (const auto& m : ui.messages) EXPECT_EQ(m.text.find("Programming"), std::string::npos) << m.text;
}

// The update's boxes as Qt shows them, each answered with Enter: the first warning goes on to
// the file dialog, and "All data will be lost" is left with Cancel, its default, so nothing
// is uploaded and the memory stays.
TEST_F(MainWindowRules, EnterOnAllDataWillBeLostCancelsTheUpdate) {
  // Qt's own boxes, and a file dialog that chooses the firmware file.
  struct RealBoxes : vx::TScriptedUi {
    vx::TQtUi qt;
    int messageBox(vx::TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) override {
      messages.push_back({kind, text, buttons});
      return qt.messageBox(kind, text, buttons, parent);
    }
  } boxes;
  std::string path = dir.file("VX000001.bxn");
  std::ofstream(path, std::ios::binary) << "firmware";
  boxes.files = {path};
  std::vector<std::string> defaults;
  QTimer enter;
  QObject::connect(&enter, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    defaults.push_back(box->defaultButton() ? box->defaultButton()->text().toStdString() : "");
    QTest::keyClick(box, Qt::Key_Return);
  });
  enter.start(10);
  main->meUpdateFirmwareClick();
  enter.stop();
  ASSERT_EQ(boxes.messages.size(), 2u);
  EXPECT_EQ(boxes.messages[1].text, "All data will be lost");
  EXPECT_EQ(defaults, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_EQ(boxes.fileDialogs.size(), 1u);
  // No upload was tried (it would have ended in a result box); a new search runs.
  for (const auto& m : boxes.messages) EXPECT_EQ(m.text.find("Programming"), std::string::npos) << m.text;
  ASSERT_TRUE(QTest::qWaitFor([] { return !Device->finder().searching() && Device->state() == 2; }, 30000));
}

// A download whose image makes no record still says, right after "Data in device are
// corrupted", that the memory was not erased and why, with the bytes no two readings agree on;
// without the erase, where the first reading saw a damaged answer, it still says which bytes
// no two readings agree on, or that their check failed.
TEST_F(MainWindowRules, ADownloadWithoutARecordStillSaysTheMemoryWasNotErased) {
  using Again = UnreadableMemory::Again;
  struct Case {
    const char* what;
    bool erase;
    Again again;
    int damagedFrom;     // where the first reading saw a damaged answer (-1: none)
    std::string report;  // the box after "Data in device are corrupted" ("": none)
  };
  const long changed = 300;
  const Case cases[] = {
      {"second reading fails", true, Again::Fails, -1,
       "The instrument's memory was not erased.\nA second reading of its memory failed: the instrument did not "
       "answer."},
      {"no two readings agree", true, Again::Differs, -1,
       "The instrument's memory was not erased.\nA second reading of its memory did not give the same bytes; no two "
       "readings agree on bytes "},
      {"erase not asked for", false, Again::Differs, -1, ""},
      {"erase not asked for, a damaged answer seen, no two readings agree", false, Again::Differs, 200,
       "No two readings agree on bytes "},
      {"erase not asked for, a damaged answer seen, the check fails", false, Again::Fails, 200,
       "Bytes 200 to 599 were read on a line that damaged answers, and a second reading to check them failed: the "
       "instrument did not answer. The measurements stored there may be damaged; the instrument still holds its "
       "data."},
  };
  EraseAfterDownload switches;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switches.erase = c.erase;
    int erases = 0;
    auto* instrument = new UnreadableMemory(c.again, changed, erases, c.damagedFrom);
    const std::vector<unsigned char> image = instrument->image();
    Device->finder().setDevice(verdanix::resultNone, instrument);
    ui.messages.clear();
    main->btDownloadClick();
    std::string all;
    for (const auto& m : ui.messages) all += "[" + m.text + "] ";
    ASSERT_EQ(ui.messages.size(), c.report.empty() ? 1u : 2u) << all;
    EXPECT_EQ(ui.messages[0].text, "Data in device are corrupted");
    EXPECT_EQ(erases, 0);
    EXPECT_EQ(main->pageCount(), 0);
    EXPECT_EQ(Device->state(), 2);
    // What the instrument sent is kept all the same.
    EXPECT_EQ(vxtest::readFile(dir.file("state") + "/output.bin"), std::string(image.begin(), image.end()));
    if (c.report.empty()) continue;
    const std::string& text = ui.messages[1].text;
    EXPECT_EQ(ui.messages[1].kind, vx::TMsgKind::Warning);
    EXPECT_EQ(text.substr(0, c.report.size()), c.report);
    if (c.again == Again::Differs) {
      // The bytes named hold the one that was read three ways.
      long first = -1, last = -1;
      ASSERT_EQ(std::sscanf(text.c_str() + c.report.size(), "%ld to %ld", &first, &last), 2) << text;
      EXPECT_LE(first, changed);
      EXPECT_GE(last, changed);
      EXPECT_NE(text.find(": the measurements stored there may be damaged. The instrument still holds its data."),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, c.report);
    }
  }
}

TEST_F(MainWindowRules, AnOpenOnlineWindowIsUsableOnlyOnAnIdleInstrumentInNormalMode) {
  auto* window = new TfmOnline11();
  main->OnlineForm = window;
  struct Row {
    bool boot;
    int state;
    bool enabled;
  };
  const Row rows[] = {{false, 2, true}, {false, 3, false}, {false, 4, false}, {false, 6, false},
                      {true, 2, false}, {false, 2, true}};
  for (const Row& r : rows) {
    connect({verdanix::kDownload, verdanix::kOnlineControl}, r.boot);
    Device->setState(r.state);
    for (QPushButton* b : {window->btOJIP, window->btOJIPR, window->btOJIPB})
      EXPECT_EQ(b->isEnabled(), r.enabled) << "boot " << r.boot << " state " << r.state;
  }
  // The instrument is lost (the finder puts an empty device object in place): the window
  // stays open with its buttons disabled, and comes back with the instrument.
  Device->finder().setDevice(verdanix::resultNone, new verdanix::TVxDevice(nullptr, ""));
  EXPECT_EQ(main->panelText(0), "Device: Not Connected");
  for (QPushButton* b : {window->btOJIP, window->btOJIPR, window->btOJIPB}) EXPECT_FALSE(b->isEnabled());
  window->btOJIP->click();
  EXPECT_FALSE(window->pausing());
  connect({verdanix::kDownload, verdanix::kOnlineControl}, false);
  for (QPushButton* b : {window->btOJIP, window->btOJIPR, window->btOJIPB}) EXPECT_TRUE(b->isEnabled());
  main->OnlineForm = nullptr;
  delete window;
  Device->setState(2);
}

// Shut-down takes the online window away before the device module whose port it uses.
TEST_F(MainWindowRules, ShutDownClosesTheOnlineWindowBeforeTheDeviceGoes) {
  auto* window = new TfmOnline11();
  window->port = &Device->serial();
  QPointer<QWidget> alive(window);
  main->OnlineForm = window;
  main->closeOnlineForm();
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(main->OnlineForm, nullptr);
  main->closeOnlineForm();  // nothing open: nothing happens
  EXPECT_EQ(main->OnlineForm, nullptr);
}

// Closing the main window closes its online window with it (a window of its own would keep
// the program running); a close that is refused keeps it.
TEST_F(MainWindowRules, ClosingTheMainWindowClosesTheOnlineWindow) {
  auto* window = new TfmOnline11();
  QPointer<QWidget> alive(window);
  main->OnlineForm = window;
  main->show();
  window->show();
  Device->setState(3);  // a download runs: the close is refused
  EXPECT_FALSE(main->close());
  EXPECT_FALSE(alive.isNull());
  EXPECT_EQ(main->OnlineForm, window);
  Device->setState(2);
  EXPECT_TRUE(main->close());
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(main->OnlineForm, nullptr);
}

// A device module that outlives its main window no longer reports to it.
TEST_F(MainWindowRules, TheDeviceStopsReportingToAMainWindowThatHasGone) {
  auto* other = new TfmMain();
  other->AttachDevice();
  ASSERT_TRUE(static_cast<bool>(Device->OnChange));
  delete other;
  EXPECT_FALSE(static_cast<bool>(Device->OnChange));
  Device->setState(2);
}

TEST_F(MainWindowRules, TheCaptionIsTheProgramsOwnName) {
  EXPECT_EQ(main->windowTitle().toStdString(), "gui_wqMainRules_test");
}

TEST_F(MainWindowRules, SavesOnClosingAskBeforeReplacingAFile) {
  struct Case {
    const char* what;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"Close", [&] { main->meCloseClick(); }},
      {"Close All", [&] { main->meCloseAllClick(); }},
      {"close query", [&] {
         QCloseEvent e;
         QApplication::sendEvent(main, &e);
         EXPECT_FALSE(e.isAccepted());
       }},
  };
  const std::string path = dir.file("kept.dat");
  std::ofstream(path) << "old";
  for (const Case& c : cases) {
    auto* view = new SavedView();
    main->AddPage(view);
    ui.messages.clear();
    ui.answers = {vx::mrYes, vx::mrNo};  // save it, but not over the file that is there
    ui.files = {path};
    c.close();
    ASSERT_EQ(ui.messages.size(), 2u) << c.what;
    EXPECT_EQ(ui.messages[1].text, path + " \nalredy exist.\nDo you want to replace them ?") << c.what;
    EXPECT_TRUE(view->saved.empty()) << c.what;
    EXPECT_EQ(main->pageCount(), 1) << c.what;  // the save did not happen: the page stays
    EXPECT_EQ(vxtest::readFile(path), "old") << c.what;
    main->closeAllPages();
  }
}

}  // namespace
