// Save, Export, Export to JSON and the settings into a folder that cannot be written and onto
// a full disk: the box names the file and the system's reason in words and says what became
// of the old file; the internal message goes to the log only, and the old file is whole.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <QTest>

#include "CapturedLog.h"
#include "MainWindowFixture.h"
#include "link/kwSerialDevice.h"
#include "link/kwVxDevice.h"
#include "core/kwStream.h"
#include "records/kwVxData.h"
#include "vxFiles.h"
#include "vxIni.h"
#include "vxQtPump.h"
#include "vxUi.h"
#include "wqData.h"
#include "wqExport16.h"
#include "wqGeneral.h"
#include "wqMain.h"

namespace {

// Every temporary file the program writes goes to /dev/full instead: its writes fail as on a
// full disk, in the folder of the file, before anything is renamed.
std::atomic<int> fullDiskFired{0};
void onFullDisk(int fd) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) return;
  if (::dup2(full, fd) >= 0) ++fullDiskFired;
  ::close(full);
}

struct FullDisk {
  FullDisk() { vx::setTempFileHook(onFullDisk); }
  ~FullDisk() { vx::setTempFileHook(nullptr); }
};

// Root writes into any folder: while this lives the main thread's file access is checked as
// for an ordinary user's (the file-system user of this thread only).
struct AsOrdinaryUser {
  bool changed = false;
  AsOrdinaryUser() {
    if (::geteuid() != 0) return;
    ::setfsgid(65534);
    ::setfsuid(65534);
    changed = true;
  }
  ~AsOrdinaryUser() {
    if (!changed) return;
    ::setfsuid(0);
    ::setfsgid(0);
  }
};

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// An instrument that takes a new program; nothing in these tests uploads one.
class FirmwareInstrument : public verdanix::TVxDevice {
public:
  FirmwareInstrument() : TVxDevice(nullptr, "Verdanix-0001") {
    setIdentification("Verdanix-0001");
    setVersion("1.3.1.6");
  }
  bool supports(int kind) override { return kind == verdanix::kFirmwareUpload; }
  bool uploadFirmwareFile(verdanix::TProgress, const std::string&) override {
    ADD_FAILURE() << "a firmware upload";
    return false;
  }
};

enum class Fault { ReadOnlyFolder, FullDisk };

class WriteFailures : public vxtest::MainWindowFixture {
protected:
  void SetUp() override {
    // An ordinary user may use the test's folder, so only the folder made read-only refuses.
    ::chmod(dir.path().c_str(), 0777);
    MainWindowFixture::SetUp();
    out = dir.file("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    kw::TFStream in(std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat", "r");
    kw::TRef<verdanix::TVxData> record(kw::TStream::loadObject(&in)->as<verdanix::TVxData>());
    main->AddPage(Data->NewDataForm(record.get()));
    giveToOrdinaryUser();
  }

  // What the program made so far (settings, the log's folder) is the ordinary user's too.
  void giveToOrdinaryUser() {
    if (::geteuid() == 0)
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        ::lchown(e.path().c_str(), 65534, 65534);
  }

  // Runs a command with the fault in force; the folder `folder` is the one that cannot be
  // written (read-only) or lies on the full disk.
  void runWithFault(Fault fault, const std::string& folder, const std::function<void()>& command) {
    if (fault == Fault::FullDisk) {
      fullDiskFired = 0;
      FullDisk full;
      command();
      EXPECT_GT(fullDiskFired.load(), 0) << "the full disk was never written to";
      return;
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    {
      AsOrdinaryUser user;
      command();
    }
    ::chmod(folder.c_str(), 0777);
  }

  static std::string reason(Fault fault) {
    return fault == Fault::FullDisk ? "No space left on device" : "Permission denied";
  }

  std::string out;
};

struct Command {
  const char* name;
  const char* file;
  std::function<void(TfmMain*, vx::TScriptedUi&)> run;
};

const Command kCommands[] = {
    {"Save", "record.dat", [](TfmMain* main, vx::TScriptedUi&) { main->meSaveClick(); }},
    {"Export to JSON", "record.json", [](TfmMain* main, vx::TScriptedUi&) { main->meExportJSONClick(); }},
    {"Export", "record.txt",
     [](TfmMain* main, vx::TScriptedUi& ui) {
       ui.modals.push_back([](QDialog* d) {
         auto* dialog = static_cast<TfmExport16*>(d);
         dialog->itemBoxes.at(0)->setChecked(true);
         dialog->btOk->click();
         return dialog->ModalResult;
       });
       main->meExportClick();
     }},
};

TEST_F(WriteFailures, SaveAndExportsSayWhichFileAndWhyAndKeepTheOldFile) {
  for (Fault fault : {Fault::ReadOnlyFolder, Fault::FullDisk}) {
    for (const Command& c : kCommands) {
      for (bool hadFile : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (fault == Fault::FullDisk ? ", full disk" : ", read-only folder") +
                     (hadFile ? ", over an old file" : ", a new file"));
        const std::string path = out + "/" + c.file;
        std::filesystem::remove(path);
        if (hadFile) vxtest::writeFile(path, "the old content");
        ui.messages.clear();
        ui.files = {path};
        ui.answers = {vx::mrYes};  // replace the old file
        vxtest::CapturedLog log;
        runWithFault(fault, out, [&] { c.run(main, ui); });

        std::string all;
        for (const auto& m : ui.messages) all += "[" + m.text + "] ";
        // The question about the old file; on a full disk the export's switches are not
        // stored either, and the export says so; then the failure.
        const bool switchesToo = fault == Fault::FullDisk && std::string(c.name) == "Export";
        ASSERT_EQ(ui.messages.size(), (hadFile ? 2u : 1u) + (switchesToo ? 1u : 0u)) << all;
        if (switchesToo) {
          EXPECT_EQ(ui.messages[ui.messages.size() - 2].text.rfind("The export's choices are not remembered.\n"
                                                                   "Could not write \"" + dir.path() +
                                                                       "/Ardeno/Verdanix.ini\": No space left on device.",
                                                                   0),
                    0u);
        }
        const vx::TScriptedUi::Message& box = ui.messages.back();
        EXPECT_EQ(box.kind, vx::TMsgKind::Error);
        EXPECT_EQ(box.text, "Could not write \"" + path + "\": " + reason(fault) + ".\n" +
                                (hadFile ? "The file that was there before is left as it was." : "Nothing was written."));
        EXPECT_EQ(box.text.find("TFStream"), std::string::npos);
        // The old file is whole, and nothing else is left beside it.
        if (hadFile) {
          EXPECT_EQ(vxtest::readFile(path), "the old content");
        }
        EXPECT_EQ(entries(out), hadFile ? std::set<std::string>{c.file} : std::set<std::string>{});
        // The internal text, with the reason, is in the log.
        const std::string logged = log.text();
        EXPECT_NE(logged.find("TFStream::"), std::string::npos) << logged;
        EXPECT_NE(logged.find("(" + reason(fault) + ")"), std::string::npos) << logged;
      }
    }
  }
}

TEST_F(WriteFailures, SettingsThatCannotBeWrittenSayWhichFileAndWhy) {
  const std::string folder = dir.path() + "/Ardeno/Verdanix";
  std::filesystem::create_directories(folder);
  ::chmod((dir.path() + "/Ardeno").c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  const std::string file = folder + "/General.ini";
  for (Fault fault : {Fault::ReadOnlyFolder, Fault::FullDisk}) {
    SCOPED_TRACE(fault == Fault::FullDisk ? "full disk" : "read-only folder");
    vxtest::writeFile(file, "[Data]\nInverted=1\n");
    ::chmod(file.c_str(), 0666);
    ui.messages.clear();
    TfmGeneral dialog;
    dialog.setResult(-1);
    dialog.cbInverted->setChecked(false);
    runWithFault(fault, folder, [&] { dialog.btOk->click(); });
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "The settings were not stored.\nCould not write \"" + file + "\": " +
                                       reason(fault) + ".\nThe file that was there before is left as it was.");
    EXPECT_EQ(vxtest::readFile(file), "[Data]\nInverted=1\n");
    EXPECT_EQ(dialog.result(), -1);  // the dialog stays open
  }
}

// Update Firmware From File with settings that cannot be written: storing the chosen folder
// fails, which is logged, and the update goes on with its file to the question before the
// upload (answered Cancel: nothing is uploaded). Where the stored folder cannot be read either,
// the dialog opens in its default folder.
TEST_F(WriteFailures, FirmwareUpdateGoesOnWhenItsFolderCannotBeStored) {
  vx::QtPump pump;  // serves the search that follows the update
  // No port to find: the remembered one is gone, the device folders are empty.
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", dir.file("nodev/ttyUSB7"));
  Device->finder().setPortRoots({"", dir.file("nodev"), dir.file("nosys")});
  Device->finder().setDevice(verdanix::resultNone, new FirmwareInstrument());
  const std::string stored = dir.path() + "/stored/";
  ASSERT_EQ(::mkdir(stored.c_str(), 0777), 0);
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "BxnPath", stored);
  giveToOrdinaryUser();
  const std::string settings = dir.path() + "/Ardeno";
  const std::string ini = settings + "/Verdanix.ini";
  const std::string before = vxtest::readFile(ini);
  ASSERT_NE(before.find("BxnPath="), std::string::npos) << before;
  const std::string firmware = out + "/VX000001.bxn";
  vxtest::writeFile(firmware, "firmware");
  struct Case {
    const char* what;
    bool unreadable;  // the settings file cannot be read either
    std::string initialDir;
  };
  for (const Case& k : {Case{"read-only settings folder", false, stored}, Case{"and an unreadable file", true, ""}}) {
    SCOPED_TRACE(k.what);
    ui.messages.clear();
    ui.fileDialogs.clear();
    ui.answers = {vx::mrOk, vx::mrCancel};
    ui.files = {firmware};
    vxtest::CapturedLog log;
    if (k.unreadable) ::chmod(ini.c_str(), 0);
    runWithFault(Fault::ReadOnlyFolder, settings, [&] { main->meUpdateFirmwareClick(); });
    ::chmod(ini.c_str(), 0666);
    std::string all;
    for (const auto& m : ui.messages) all += "[" + m.text + "] ";
    ASSERT_EQ(ui.messages.size(), 2u) << all;
    EXPECT_EQ(ui.messages[1].text, "All data will be lost");
    for (const auto& m : ui.messages) EXPECT_NE(m.kind, vx::TMsgKind::Error) << m.text;
    ASSERT_EQ(ui.fileDialogs.size(), 1u);
    EXPECT_EQ(ui.fileDialogs[0].initialDir, k.initialDir);
    // Storing the folder failed, which is in the log; the settings are as they were.
    EXPECT_NE(log.text().find("rememberFirmwareFolder -> "), std::string::npos) << log.text();
    EXPECT_EQ(vxtest::readFile(ini), before);
    ASSERT_TRUE(QTest::qWaitFor([] { return !Device->finder().searching() && Device->state() == 2; }, 30000));
  }
}

// A link to a full device: the device is written as it is (a rename would remove it) and the
// box gives the device's own reason.
TEST_F(WriteFailures, ALinkToAFullDeviceIsWrittenThroughAndSaysTheDiskIsFull) {
  struct stat before {};
  ASSERT_EQ(::stat("/dev/full", &before), 0);
  const std::string link = out + "/record.json";
  ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
  ui.files = {link};
  ui.answers = {vx::mrYes};
  main->meExportJSONClick();
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text.rfind("Could not write \"" + link + "\": No space left on device.", 0), 0u)
      << ui.messages[1].text;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(entries(out), std::set<std::string>{"record.json"});
}

}  // namespace
