#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QToolButton>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "CapturedLog.h"
#include "MainWindowFixture.h"
#include "TextFit.h"
#include "vxQtPump.h"
#include "vxSettings.h"
#include "vxUi.h"
#include "wqDataForm.h"
#include "core/kwStream.h"
#include "link/kwSerialDevice.h"
#include "core/kwUtils.h"
#include "vxIni.h"
#include "vxApplication.h"
#include "wqData.h"
#include "wqDevice.h"
#include "wqMain.h"

namespace {

// A document that records what the main window asks of it.
class FakeView : public TDataForm {
public:
  explicit FakeView(const std::string& name, bool modified = false) : modified_(modified) { setCaption(name); }
  bool isModified() override { return modified_; }
  void save(const std::string& path) override {
    if (failSave) kw::throwError("TFStream::close -> Cannot write file '%s'", path.c_str());
    saved.push_back(path);
    std::ofstream(path) << "saved";
    modified_ = false;
  }
  void exportData() override { ++exports; }
  std::string exportJSON() override { return json; }
  bool addData(verdanix::TVxData*) override { return false; }
  verdanix::TVxData* data() override { return nullptr; }
  std::vector<std::string> saved;
  bool failSave = false;
  int exports = 0;
  std::string json = "[{\"Description\": \"Leaf A\", \"Fv/Fm\": 1.5E-06}]";

private:
  bool modified_;
};

class MainWindow : public vxtest::MainWindowFixture {
protected:
  FakeView* addView(const std::string& name, bool modified) {
    auto* v = new FakeView(name, modified);
    main->AddPage(v);
    return v;
  }
  std::vector<std::string> tabs() const {
    std::vector<std::string> t;
    for (int i = 0; i < main->PageControl->count(); ++i) t.push_back(vx::fromQ(main->PageControl->tabText(i)));
    return t;
  }
};

TEST_F(MainWindow, MenusAndStatusFollowTheDeviceState) {
  EXPECT_EQ(main->panelText(0), "Device: Not Connected");
  EXPECT_EQ(main->panelText(1), "");
  EXPECT_FALSE(main->PageControl->isVisible());
  struct Row { int state; bool idleCommands; bool debugVisible; const char* panel2; bool gauge; };
  const Row rows[] = {{2, true, true, "", false},
                      {3, false, false, "Download data", true},
                      {4, false, false, "Uploading program", true},
                      {6, false, false, "Busy", true},  // busy keeps the gauge as it was
                      {2, true, true, "", false}};
  for (const Row& r : rows) {
    Device->setState(r.state);
    EXPECT_EQ(main->meLoad->isEnabled(), r.idleCommands) << r.state;
    EXPECT_EQ(main->meDeviceID->isEnabled(), r.idleCommands) << r.state;
    EXPECT_EQ(main->meSettings->isEnabled(), r.idleCommands) << r.state;
    EXPECT_EQ(main->btOpen->isEnabled(), r.idleCommands) << r.state;
    EXPECT_EQ(main->meDebugFile->isVisible(), r.debugVisible) << r.state;
    EXPECT_TRUE(main->meExit->isEnabled());
    EXPECT_TRUE(main->meAbout->isEnabled());
    EXPECT_EQ(main->panelText(2), r.panel2) << r.state;
    EXPECT_EQ(main->Gauge->isVisibleTo(main), r.gauge) << r.state;
  }
  // No instrument: nothing the instrument must support is offered.
  EXPECT_FALSE(main->meDownload->isEnabled());
  EXPECT_FALSE(main->meErase->isEnabled());
  EXPECT_FALSE(main->meOnlineControl->isEnabled());
  EXPECT_FALSE(main->meUpdateFirmware->isEnabled());
  EXPECT_FALSE(main->meSave->isEnabled());
  EXPECT_FALSE(main->meCloseAll->isEnabled());
}

TEST_F(MainWindow, PagesEnableTheDocumentCommands) {
  addView("Untitled - 1", false);
  EXPECT_TRUE(main->PageControl->isVisibleTo(main));
  for (QAction* a : {main->meSave, main->meExport, main->meExportJSON, main->meClose, main->meCloseAll,
                     main->meAttachGPSFile})
    EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
  EXPECT_TRUE(main->btSave->isEnabled());
  Device->setState(3);
  EXPECT_FALSE(main->meSave->isEnabled());
  EXPECT_FALSE(main->btExport->isEnabled());
}

TEST_F(MainWindow, CloseAllAsksFromTheLastPageAndCancelKeepsTheRest) {
  addView("one", true);
  addView("two", true);
  addView("three", true);
  ui.answers = {vx::mrNo, vx::mrCancel};
  main->meCloseAllClick();
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "Save data \"three\"");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Confirmation);
  EXPECT_EQ(ui.messages[0].buttons, unsigned(vx::mbYes | vx::mbNo | vx::mbCancel));
  EXPECT_EQ(ui.messages[1].text, "Save data \"two\"");
  EXPECT_EQ(tabs(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(MainWindow, CloseWithYesButCancelledSaveKeepsThePage) {
  FakeView* v = addView("doc", true);
  ui.answers = {vx::mrYes};
  ui.files = {""};  // the save dialog is cancelled
  main->meCloseClick();
  EXPECT_EQ(main->pageCount(), 1);
  EXPECT_TRUE(v->saved.empty());
  ui.answers = {vx::mrYes};
  ui.files = {dir.file("doc.dat")};
  main->meCloseClick();
  EXPECT_EQ(main->pageCount(), 0);
  EXPECT_FALSE(main->PageControl->isVisibleTo(main));
}

TEST_F(MainWindow, SaveAsksBeforeReplacingAndNoLeavesTheFileAndCaption) {
  FakeView* v = addView("Untitled - 1", true);
  std::string path = dir.file("old.dat");
  std::ofstream(path) << "old";
  ui.files = {path};
  ui.answers = {vx::mrNo};
  main->meSaveClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, path + " \nalredy exist.\nDo you want to replace them ?");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_TRUE(v->saved.empty());
  EXPECT_EQ(tabs()[0], "Untitled - 1");
  ui.files = {path};
  ui.answers = {vx::mrYes};
  main->meSaveClick();
  EXPECT_EQ(v->saved, std::vector<std::string>{path});
  EXPECT_EQ(tabs()[0], path);
  EXPECT_EQ(v->caption(), "Untitled - 1");  // the view keeps its own caption
}

TEST_F(MainWindow, CloseQueryCancelActivatesThePageAndNoToAllCloses) {
  addView("a", true);
  addView("b", false);
  addView("c", true);
  main->PageControl->setCurrentIndex(1);
  ui.answers = {vx::mrNo, vx::mrCancel};
  QCloseEvent refused;
  QApplication::sendEvent(main, &refused);
  EXPECT_FALSE(refused.isAccepted());
  EXPECT_EQ(main->PageControl->currentIndex(), 2);
  EXPECT_EQ(ui.messages.back().buttons, unsigned(vx::mbYes | vx::mbNo | vx::mbCancel | vx::mbNoToAll));
  ui.answers = {vx::mrNoToAll};
  QCloseEvent accepted;
  QApplication::sendEvent(main, &accepted);
  EXPECT_TRUE(accepted.isAccepted());
}

TEST_F(MainWindow, NoCloseWhileATransferRunsAndTheStatusBarSaysWhy) {
  addView("a", false);
  main->resize(800, 600);
  main->show();
  const struct {
    int state;
    const char* before;
    const char* refused;
  } cases[] = {{3, "Download data", "Cannot close during download"},
               {4, "Uploading program", "Cannot close during upload"}};
  for (const auto& c : cases) {
    Device->setState(c.state);
    EXPECT_EQ(main->panelText(2), c.before);
    // Exit and the window's own close button alike.
    for (bool exitCommand : {false, true}) {
      main->StatusPanels[2]->setText(c.before);
      if (exitCommand) {
        main->meExitClick();
        EXPECT_TRUE(main->isVisible()) << c.state;
      } else {
        QCloseEvent e;
        QApplication::sendEvent(main, &e);
        EXPECT_FALSE(e.isAccepted()) << c.state;
      }
      EXPECT_EQ(main->panelText(2), c.refused);
      QLabel* panel = main->StatusPanels[2];
      EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width()) << c.refused;
    }
    EXPECT_TRUE(ui.messages.empty());  // no box: the transfer goes on meanwhile
  }
  Device->setState(2);
  QCloseEvent e;
  QApplication::sendEvent(main, &e);
  EXPECT_TRUE(e.isAccepted());
}

TEST_F(MainWindow, ExportToJsonLowerCasesTheWholeTextAndAsksBeforeReplacing) {
  addView("doc", false);
  std::string path = dir.file("out.txt");
  ui.files = {path};
  main->meExportJSONClick();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[{\"description\": \"leaf a\", \"fv/fm\": 1.5e-06}]");
  ui.files = {path};
  ui.answers = {vx::mrNo};
  main->meExportJSONClick();
  EXPECT_EQ(ui.messages.back().text, path + " \nalredy exist.\nDo you want to replace them ?");
}

struct AddToOpenedOff : vx::TGeneralSettings {
  bool IsInverted() const override { return false; }
  bool IsAddToOpened() const override { return false; }
  bool IsSingleGraph() const override { return true; }
  bool IsMemoryErase() const override { return false; }
  bool IsGPSVisible() const override { return false; }
};

TEST_F(MainWindow, LoadOpensAPageWithThePathOrMergesIntoTheActiveOne) {
  const std::string demo = std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat";
  ui.files = {demo, demo};
  main->btOpenClick();
  ASSERT_EQ(main->pageCount(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  EXPECT_EQ(tabs()[0], demo);
  EXPECT_EQ(vx::TRegIniFile("Software\\Ardeno\\Verdanix").readString("Config", "DataPath", ""),
            std::string(VX_SOURCE_DIR) + "/tests/fixtures/");
  EXPECT_EQ(ui.fileDialogs[0].filter, "Verdanix Data  (*.dat)|*.dat");
  main->btOpenClick();  // "Add to opened" is on and a page is active: merged
  EXPECT_EQ(main->pageCount(), 1);
  EXPECT_TRUE(main->activeView()->isModified());
  AddToOpenedOff off;
  vx::TGeneralSettings* previous = vx::setGeneralSettings(&off);
  ui.files = {demo};
  main->btOpenClick();
  vx::setGeneralSettings(previous);
  EXPECT_EQ(main->pageCount(), 2);
  EXPECT_TRUE(ui.messages.empty());
}

// A load that takes its time shows a busy cursor and the gauge, and the window keeps
// repainting (the event loop runs) while the file is read and its view is made and merged.
TEST_F(MainWindow, ALongLoadShowsTheGaugeAndABusyCursorAndKeepsTheWindowAlive) {
  const std::string demo = std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat";
  TWorkProgress::setDelay(std::chrono::milliseconds(0));  // every load is a long one
  struct Seen {
    int ticks = 0;
    bool gauge = false, busy = false, closed = false;
  } seen;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    ++seen.ticks;
    QCloseEvent close;  // a close in the middle of the work is refused
    QApplication::sendEvent(main, &close);
    seen.closed = seen.closed || close.isAccepted();
    seen.gauge = seen.gauge || main->Gauge->isVisibleTo(main);
    seen.busy = seen.busy || (QApplication::overrideCursor() &&
                              QApplication::overrideCursor()->shape() == Qt::WaitCursor);
  });
  tick.start(0);
  for (int merge = 0; merge < 2; ++merge) {  // a new page, then a merge into it
    seen = Seen();
    ui.files = {demo};
    main->btOpenClick();
    EXPECT_GT(seen.ticks, 0) << merge;
    EXPECT_TRUE(seen.gauge) << merge;
    EXPECT_TRUE(seen.busy) << merge;
    EXPECT_FALSE(seen.closed) << merge;
    EXPECT_FALSE(main->Gauge->isVisibleTo(main)) << merge;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << merge;
  }
  tick.stop();
  TWorkProgress::setDelay(std::chrono::milliseconds(500));
  EXPECT_EQ(main->pageCount(), 1);
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(MainWindow, LoadOfAFileWithoutARecordWarnsAndOpensNothing) {
  struct Case { std::string bytes; std::string message; };
  std::string table("TNTable\0\0", 9);
  const Case cases[] = {{"garbage", ""}, {table, ""}};
  for (const auto& c : cases) {
    std::string path = dir.file("bad.dat");
    std::ofstream(path, std::ios::binary) << c.bytes;
    ui.files = {path};
    ui.messages.clear();
    main->btOpenClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
    EXPECT_FALSE(ui.messages[0].text.empty());
    EXPECT_EQ(main->pageCount(), 0);
  }
}

// A file that is no data file, or a damaged or cut one, gives a box that names the file and
// says what is wrong in words: no byte of the file, no message of the reader (that is in the
// log). Nothing is opened.
TEST_F(MainWindow, LoadOfABadFileNamesItAndSaysWhatIsWrongInWords) {
  std::string demo;
  {
    std::ifstream in(std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat", std::ios::binary);
    demo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(demo.size(), 100u);
  std::string random;
  for (int i = 0; i < 200; ++i) random += static_cast<char>((i * 37 + 11) % 251 + 1);  // no zero byte
  const std::string badCount = std::string("TVerdanixRecord16\0", 18) + std::string("\x95\x0c\0\0", 4) + "xyz";
  // A record whose image holds an unknown record ID: read, but its measurements cannot be made.
  const std::string unknownId = std::string("TVerdanixRecord\0", 16) + std::string("\x02\0\0\0\xEE\xEE", 6);
  const std::string notData = "The file \"bad.dat\" is not a Verdanix data file.";
  const std::string damaged = "The file \"bad.dat\" is damaged or cut short: its measurements cannot be read.";
  struct Case {
    const char* what;
    std::string bytes;
    std::string box;
  } cases[] = {
      {"text", "garbage", notData},
      {"random bytes", random, notData},
      {"empty", "", notData},
      {"no record", std::string("TNTable\0\0", 9), notData},
      {"a bad count", badCount, damaged},
      {"cut short", demo.substr(0, demo.size() / 2), damaged},
      {"unknown record ID", unknownId, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("bad.dat");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    ui.files = {path};
    ui.messages.clear();
    main->btOpenClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
    EXPECT_EQ(ui.messages[0].text, c.box);
    EXPECT_EQ(main->pageCount(), 0);
  }

  // A folder, a file that is not there, and a file the user may not read cannot be opened.
  std::vector<std::pair<std::string, std::string>> unopened = {
      {dir.file("state"), "The file \"state\" cannot be opened: Is a directory."},
      {dir.file("gone.dat"), "The file \"gone.dat\" cannot be opened: No such file or directory."},
  };
  if (::geteuid() != 0) {
    std::ofstream(dir.file("locked.dat")) << "x";
    ::chmod(dir.file("locked.dat").c_str(), 0);
    unopened.push_back({dir.file("locked.dat"), "The file \"locked.dat\" cannot be opened: Permission denied."});
  }
  for (const auto& [path, box] : unopened) {
    ui.files = {path};
    ui.messages.clear();
    main->btOpenClick();
    ASSERT_EQ(ui.messages.size(), 1u) << path;
    EXPECT_EQ(ui.messages[0].text, box);
  }

  // A name with a control byte, and a long one, are shown escaped and cut in the middle.
  const std::string odd = dir.file("line\nbreak" + std::string(100, 'x') + ".dat");
  std::ofstream(odd, std::ios::binary) << "garbage";
  ui.files = {odd};
  ui.messages.clear();
  main->btOpenClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  const std::string& text = ui.messages[0].text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.rfind("The file \"line\\x0Abreak", 0), 0u) << text;
  EXPECT_NE(text.find("xxx...xxx"), std::string::npos) << text;
  EXPECT_NE(text.find("xxx.dat\" is not a Verdanix data file."), std::string::npos) << text;
  EXPECT_LT(text.size(), 120u) << text;
  EXPECT_EQ(main->pageCount(), 0);
}

TEST_F(MainWindow, AFailedSaveShowsTheErrorAndKeepsThePage) {
  FakeView* v = addView("doc", true);
  v->failSave = true;
  ui.answers = {vx::mrYes};
  ui.files = {dir.file("full-disk.dat")};
  main->meCloseClick();
  EXPECT_EQ(main->pageCount(), 1);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].kind, vx::TMsgKind::Error);
  EXPECT_NE(ui.messages[1].text.find("Cannot write file"), std::string::npos);
  // The close query refuses the close the same way.
  ui.answers = {vx::mrYes};
  ui.files = {dir.file("full-disk.dat")};
  QCloseEvent e;
  QApplication::sendEvent(main, &e);
  EXPECT_FALSE(e.isAccepted());
}

// An error box shows the error's message escaped and bounded: a path may hold any byte and
// run long.
TEST_F(MainWindow, AnErrorBoxShowsItsMessageEscapedAndBounded) {
  FakeView* v = addView("doc", true);
  v->failSave = true;
  ui.files = {dir.file("odd\nname" + std::string(400, 'p') + ".dat")};
  main->meSaveClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  const std::string& text = ui.messages[0].text;
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
  EXPECT_EQ(text.rfind("TFStream::close -> Cannot write file '", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("odd\\x0Aname"), std::string::npos) << text;
  EXPECT_LE(text.size(), 300u);
  EXPECT_EQ(text.substr(text.size() - 8), "ppp.dat'") << text;
}

TEST_F(MainWindow, DownloadWithoutARecordSaysUnsupportedAndEndsIdle) {
  main->btDownloadClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Unsupported device version: ");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
  EXPECT_EQ(Device->state(), 2);
  EXPECT_EQ(main->pageCount(), 0);
}

TEST_F(MainWindow, DebugFileOpensAModifiedPageWithoutTouchingTheState) {
  std::vector<int> states;
  auto previous = Device->OnChange;
  Device->OnChange = [&](TDevice* d) { states.push_back(d->state()); previous(d); };
  ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.bin"};
  main->meDebugFileClick();
  ASSERT_EQ(main->pageCount(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  EXPECT_EQ(vx::fromQ(main->PageControl->tabText(0)), "Untitled - 1");
  EXPECT_TRUE(main->activeView()->isModified());
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(ui.fileDialogs[0].filter, "binary file (*.bin)|*.bin");
}

// A file Debug File cannot use opens nothing, changes no open page, and the box names the
// file (not the instrument) and says what is wrong with it.
TEST_F(MainWindow, DebugFileNamesTheFileItCannotUseAndChangesNoPage) {
  ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat"};
  main->btOpenClick();  // a saved record: its page is unchanged
  ASSERT_EQ(main->pageCount(), 1);
  ASSERT_FALSE(main->activeView()->isModified());
  ASSERT_TRUE(vx::generalSettings().IsAddToOpened());
  ui.messages.clear();
  std::string random;
  for (int i = 0; i < 512; ++i) random += char((i * 151 + 7) % 256 | 0x80);
  random[0] = '\xEE';  // no record begins so
  const std::string folder = dir.file("folder.bin");
  mkdir(folder.c_str(), 0700);
  struct Case {
    const char* what;
    std::string name;
    const char* bytes;  // null: the file is the folder made above
    std::string text;
  } cases[] = {
      {"random bytes", "random.bin", random.c_str(),
       "The file \"random.bin\" is not a memory image that can be read: nothing was opened."},
      {"empty", "empty.bin", "", "The file \"empty.bin\" is empty: nothing was opened."},
      {"a folder", "folder.bin", nullptr, "The file \"folder.bin\" cannot be opened: Is a directory."},
      {"a name with a line break", "odd\nname.bin", "", "The file \"odd\\x0Aname.bin\" is empty: nothing was opened."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(c.name);
    if (c.bytes) std::ofstream(path, std::ios::binary) << c.bytes;
    ui.messages.clear();
    ui.files = {path};
    main->meDebugFileClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.text);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
    EXPECT_EQ(main->pageCount(), 1);
    EXPECT_FALSE(main->activeView()->isModified());
  }
  // With no page open, an empty file opens none.
  main->closeAllPages();
  ui.messages.clear();
  ui.files = {dir.file("empty.bin")};
  main->meDebugFileClick();
  EXPECT_EQ(main->pageCount(), 0);
  EXPECT_EQ(ui.messages.size(), 1u);
}

TEST_F(MainWindow, ASearchThatFindsNothingNamesThePortsRefusedForAccessRights) {
  if (geteuid() == 0) {
    // Root opens every port: run this test again as an unprivileged user.
    if (std::getenv("VX_DROPPED_ROOT")) GTEST_SKIP() << "still root";
    if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv to drop root";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string command = std::string("VX_DROPPED_ROOT=1 HOME=/tmp setpriv --reuid=65534 --regid=65534 --clear-groups '") +
                          self + "' --gtest_filter=MainWindow.ASearchThatFindsNothingNamesThePortsRefusedForAccessRights"
                          " > /dev/null 2>&1";
    int status = system(command.c_str());
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 1 is a failed test; anything else means the unprivileged run could not start here
    // (a folder on the way that the user may not enter).
    if (code != 0 && code != 1) GTEST_SKIP() << "could not run as an unprivileged user (" << code << ")";
    EXPECT_EQ(code, 0) << "the test failed as an unprivileged user";
    return;
  }
  std::string port = dir.file("ttyUSB9");
  std::ofstream(port) << "";
  chmod(port.c_str(), 0);
  Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
  vx::QtPump pump;  // the finder reports through the main thread's queue
  main->meDeviceIDClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.messages.empty(); }, 30000));
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_NE(ui.messages[0].text.find("group"), std::string::npos) << ui.messages[0].text;
}

// Device ID that finds no instrument says so, and where it looked: the ports that are there
// (a remembered port that is gone is not named), or that there is none. A search the user did
// not ask for (after a firmware update) stays quiet unless ports were refused.
TEST_F(MainWindow, DeviceIdWithoutAnInstrumentSaysWhereItLooked) {
  const std::string plain = dir.file("ttyUSB7");  // there, and no serial line: no answer
  std::ofstream(plain) << "";
  const std::string none =
      "No instrument found: this computer has no serial port.\nConnect the instrument and choose Device ID again.";
  struct Case {
    const char* what;
    std::string remembered, listed;
    bool asked;
    std::string text;  // empty: no box
  } cases[] = {
      {"no port at all", dir.file("gone"), "", true, none},
      // Nothing is tried at all: the search never shows "searching".
      {"no port, the remembered one a terminal", "/dev/tty", "", true, none},
      {"a port that does not answer", dir.file("gone"), plain, true,
       "No instrument answered on the serial ports searched:\n" + plain},
      {"a search nobody asked for", dir.file("gone"), plain, false, ""},
  };
  vx::QtPump pump;  // the finder reports through the main thread's queue
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.messages.clear();
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", c.remembered);
    Device->finder().setPortRoots({c.listed, dir.file("nodev"), dir.file("nosys"), dir.file("noproc")});
    if (c.asked) main->meDeviceIDClick();
    else Device->search();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->finder().result() == verdanix::resultIdle && !Device->finder().searching(); }, 30000));
    EXPECT_EQ(Device->state(), 2);
    EXPECT_EQ(main->panelText(0), "Device: Not Connected");
    if (c.text.empty()) {
      EXPECT_TRUE(ui.messages.empty()) << ui.messages[0].text;
      continue;
    }
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
    EXPECT_EQ(ui.messages[0].text, c.text);
  }
}

TEST_F(MainWindow, AttachGpsReportsWhatItFound) {
  ui.answers = {};
  main->meAttachGPSFileClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Can not find ActivePage");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
}

// The window opens within the screen's room for windows: on a screen smaller than its own
// size it is shrunk to fit, so its status bar and its page tabs stay on the screen. Run once
// more on a screen of 1366 x 768 at 125% (MainWindow.OpensWithinASmallScreenAtScale125),
// where the window as made is taller than the screen.
TEST_F(MainWindow, OpensWithinTheScreenAndKeepsItsStatusBarOnIt) {
  const QRect room = main->screen()->availableGeometry();
  if (std::getenv("VX_SMALL_SCREEN")) {
    ASSERT_GT(main->height(), room.height());  // as made
  }
  addView("a", false);
  main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  const QRect frame = main->frameGeometry();
  EXPECT_TRUE(room.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                    << frame.height() << " in " << room.width() << "x" << room.height();
  for (const QWidget* w : {static_cast<const QWidget*>(main->statusBar()),
                           static_cast<const QWidget*>(main->PageControl->tabBar())}) {
    const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
    EXPECT_TRUE(room.contains(global)) << w->objectName().toStdString();
  }
  // Where the screen has room the width is the window's own.
  if (room.width() > 900) {
    EXPECT_EQ(main->width(), 800);
  }
}

TEST_F(MainWindow, FirmwareWarningCancelledStartsNothing) {
  ui.answers = {vx::mrCancel};
  main->meUpdateFirmwareClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Incorect use of this function may cause malfunction of the device.\n"
            "                         Proceed with caution.");
  EXPECT_EQ(ui.messages[0].buttons, unsigned(vx::mbOK | vx::mbCancel));
  EXPECT_TRUE(ui.fileDialogs.empty());
  EXPECT_EQ(Device->state(), 2);
}

// Every text of the main window fits, at the default font and at 125% of it: the panels of
// the status bar in every state, the gauge at 100 % inside its panel, a long page caption.
class MainWindowTextFit : public MainWindow {
protected:
  // A window made while the given font holds, as the program makes it at its start.
  void remake() {
    delete main;
    main = new TfmMain();
    main->AttachDevice();
    main->show();
  }
};

TEST_F(MainWindowTextFit, StatusPanelsGaugeAndPagesAtTheDefaultAndALargerFont) {
  for (double factor : {1.0, 1.25}) {
    vxtest::ScaledFont font(factor);
    remake();
    auto misfits = vxtest::textMisfits(main);
    EXPECT_TRUE(misfits.empty()) << "font x" << factor << " empty" << vxtest::joined(misfits);
    addView("/home/someone/field data/2024/plot 7 north slope.dat", false);
    for (int state : {1, 3, 4, 6}) {
      Device->setState(state);
      main->downloadProgress(100);
      misfits = vxtest::textMisfits(main);
      EXPECT_TRUE(misfits.empty()) << "font x" << factor << " state " << state << vxtest::joined(misfits);
    }
    EXPECT_TRUE(main->Gauge->isVisibleTo(main));
    EXPECT_EQ(main->Gauge->geometry(), main->StatusPanels[3]->rect());
    Device->setState(2);
    EXPECT_GE(main->StatusPanels[0]->width(), 300);
    EXPECT_GE(main->StatusPanels[2]->width(), 200);
  }
}

// In a window smaller than the background picture, neither the strip beside the page tabs
// nor a page shows the picture behind the pages.
TEST_F(MainWindowTextFit, BackgroundPictureStaysBehindTheTabStripOfASmallWindow) {
  QTemporaryDir resources;
  ASSERT_TRUE(resources.isValid());
  QDir(resources.path()).mkpath("Image");
  QPixmap red(1200, 900);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(resources.path() + "/Image/backgroundAll.png", "PNG"));
  setenv("VERDANIX_RESOURCES", resources.path().toUtf8().constData(), 1);
  remake();
  unsetenv("VERDANIX_RESOURCES");
  addView("Untitled - 1", false);
  main->resize(main->minimumSizeHint().width(), 240);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  QApplication::processEvents();
  ASSERT_EQ(main->imgBackground->pixmap().width(), 1200);
  const QImage shot = main->grab().toImage();
  const QRect pages(main->PageControl->mapTo(main, QPoint(0, 0)), main->PageControl->size());
  int shown = 0;
  for (int y = pages.top(); y <= pages.bottom(); ++y)
    for (int x = pages.left(); x <= pages.right(); ++x) shown += QColor(shot.pixel(x, y)) == QColor(Qt::red);
  EXPECT_EQ(shown, 0) << "pixels of the picture among the pages";
}

}  // namespace
