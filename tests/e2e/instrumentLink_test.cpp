// The instrument link end to end: the device module, the finder and the command protocol over
// real termios I/O against the simulated instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include "CapturedLog.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "BlockRequests.h"
#include "SimFaults.h"
#include "records/kwRecords.h"
#include "core/kwSync.h"
#include "vxIni.h"
#include "vxPty.h"
#include "vxSettings.h"
#include "vxsim.h"
#include "wqDevice.h"

namespace fs = std::filesystem;
using vxsim::Fault;

namespace {
Fault fault(const std::string& command, Fault::Kind kind, int count = 1) {
  return vxtest::commandFault(command, kind, count);
}

class InstrumentLink : public testing::Test {
protected:
  fs::path home;
  vxsim::Simulator sim;
  vxsim::Options options;
  std::unique_ptr<TDevice> device;
  std::vector<int> states;
  kw::TEvent changed;
  vxtest::EraseSwitch settings;
  vx::TGeneralSettings* previous = nullptr;

  void SetUp() override {
    std::string tmplText = vxtest::tempPattern("vxlink");
    char* tmpl = tmplText.data();
    home = ::mkdtemp(tmpl);
    ::setenv("VERDANIX_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("VERDANIX_TEMP", (home / "state").c_str(), 1);
    kw::initSynchronize();
    verdanix::TSerialDevice::watchIntervalMs = 20;
    previous = vx::setGeneralSettings(&settings);
    options.image = vxsim::demoImage(200);  // 3000 bytes: twelve blocks
    options.memSize = 4096;
    options.restartQuietMs = 100;
    options.clockRuns = false;
  }
  void TearDown() override {
    device.reset();
    sim.stop();
    vx::setGeneralSettings(previous);
    verdanix::TSerialDevice::watchIntervalMs = 1000;
    kw::doneSynchronize();
    fs::remove_all(home);
  }
  // Starts the simulator and a device module whose only port is the simulator's.
  void start() {
    std::string path = sim.start(options);
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", path);
    device = std::make_unique<TDevice>();
    device->finder().setPortRoots({path, (home / "nodev").string(), (home / "nosys").string()});
    device->OnChange = [this](TDevice* d) {
      states.push_back(d->state());
      changed.set();
    };
  }
  // Runs the main thread's queue until `done` holds (false after about 30 s).
  bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      changed.reset();
      changed.wait(50, -1);
    }
    return done();
  }
  bool found() { return !device->deviceName().empty(); }
  void startAndFind() {
    start();
    device->search();
    ASSERT_TRUE(waitUntil([&] { return found(); }));
  }
  size_t count(const std::string& command) {
    auto c = sim.commands();
    return size_t(std::count(c.begin(), c.end(), command));
  }
};
}  // namespace

TEST_F(InstrumentLink, SearchFindsTheInstrumentOnlyAt19200) {
  options.onlySpeed = 19200;  // garbage at the other speeds
  start();
  device->search();
  ASSERT_TRUE(waitUntil([&] { return found(); }));
  EXPECT_EQ(device->state(), deviceIdle);
  // the reset, the try at 57600, the try at 19200, the find
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 4), (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(device->deviceName(), "Verdanix-0001");
  EXPECT_EQ(device->version(), "1.3.1.6");
  EXPECT_EQ(device->portName(), sim.slavePath());
  vx::TRegIniFile ini(verdanix::kSettingsKey);
  EXPECT_EQ(ini.readString("Config", "Mode", ""), "baud=19200 parity=N data=8 stop=1");
  EXPECT_EQ(device->device()->memLast(), 3000);
  EXPECT_FALSE(device->device()->table().isEmpty());  // generation 13 reads its table
  std::vector<int> whSpeeds;
  for (const auto& e : sim.transcript())
    if (e.command == "WH") whSpeeds.push_back(e.speed);
  ASSERT_GE(whSpeeds.size(), 2u);
  EXPECT_EQ(whSpeeds[0], 57600);
  EXPECT_EQ(whSpeeds[1], 19200);
}

TEST_F(InstrumentLink, APacedLineAt9600) {
  // The bytes come in small chunks at the line's rate: blocks arrive over several receives.
  options.onlySpeed = 9600;
  options.pace = true;
  options.image = vxsim::demoImage(40);  // 600 bytes: three blocks
  startAndFind();
  EXPECT_EQ(vx::TRegIniFile(verdanix::kSettingsKey).readString("Config", "Mode", ""),
            "baud=9600 parity=N data=8 stop=1");
  device->stopWatch();
  verdanix::TVxData* record = device->download(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), options.image);
  record->release();
}

TEST_F(InstrumentLink, AnEndlessReplyCannotHoldTheSearchOrTheShutDown) {
  start();
  sim.injectFault(fault("WH", Fault::Kind::Endless, -1));
  device->search();
  // every try reads a capped text that names no model, and the search ends without one
  ASSERT_TRUE(waitUntil([&] { return device->finder().result() == verdanix::resultIdle; }));
  EXPECT_FALSE(found());
  EXPECT_EQ(device->state(), deviceIdle);
  // A try reads the stream of the try before it, so the search can end before the simulator
  // has taken in the last command: wait for it there.
  auto whs = [](const vxsim::Simulator& s) {
    auto c = s.commands();
    return size_t(std::count(c.begin(), c.end(), std::string("WH")));
  };
  EXPECT_TRUE(sim.waitFor([&](const vxsim::Simulator& s) { return whs(s) >= 9; }, 10000));
  EXPECT_EQ(count("VE"), 0u);
  EXPECT_EQ(count("WH"), 9u);  // the remembered port twice and the listed one, three settings each
  EXPECT_GE(sim.faultsApplied("WH", Fault::Kind::Endless), 9);
  device->search();
  device.reset();  // shut down in the middle of a streaming reply
}

TEST_F(InstrumentLink, BusyThenIdleThenLost) {
  startAndFind();
  sim.setBusy(300);
  ASSERT_TRUE(waitUntil([&] { return device->state() == deviceBusy; }));
  ASSERT_TRUE(waitUntil([&] { return device->state() == deviceIdle && !device->device()->busy(); }));
  EXPECT_EQ(std::count(states.begin(), states.end(), deviceBusy), 1);
  // The instrument falls silent: after five misses it is gone.
  sim.injectFault(fault("WH", Fault::Kind::Silence, -1));
  ASSERT_TRUE(waitUntil([&] { return !found(); }));
  EXPECT_GE(sim.faultsApplied("WH", Fault::Kind::Silence), 5);
  EXPECT_EQ(device->state(), deviceIdle);
  EXPECT_FALSE(device->finder().connected());
  EXPECT_EQ(device->portName(), sim.slavePath());  // still the last port tried
}

TEST_F(InstrumentLink, DownloadOverSeveralBlocksWithChecksumErrors) {
  startAndFind();
  Fault bad = fault("MR", Fault::Kind::Checksum, 3);
  bad.address = 512;
  sim.injectFault(bad);
  device->stopWatch();
  device->setState(deviceDownloading);
  std::vector<int> progress;
  verdanix::TVxData* record = device->download([&](int p) { progress.push_back(p); });
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), options.image);
  EXPECT_NE(dynamic_cast<verdanix::TVerdanixRecord16*>(record), nullptr);
  EXPECT_TRUE(record->modified);
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::Checksum), 3);
  EXPECT_EQ(progress.back(), 100);
  // Three wrong sums and the right one. The block before it, read in the same run, is read
  // again after the first failure only: after a failure each run is taken at a second probe
  // right away, so a later failure costs no block that was taken. Blocks after them come once
  // in the first reading. From the run in which the damage came on (the first run here), a
  // right sum is no proof: every block is read once more to check it.
  EXPECT_EQ(vxtest::readsOfBlockHolding(sim.commands(), 512), 5u);
  EXPECT_EQ(vxtest::readsOfBlockHolding(sim.commands(), 300), 3u);
  EXPECT_EQ(vxtest::readsOfBlockHolding(sim.commands(), 800), 2u);
  EXPECT_EQ(count("ME"), 0u);  // erasing is off
  record->release();
  device->setState(deviceIdle);
  device->startWatch();
}

TEST_F(InstrumentLink, EraseAfterDownloadOnlyWhenTheDataIsSafeAndUnchanged) {
  settings.erase = true;
  startAndFind();
  device->stopWatch();
  // A measurement taken between the read and the erase: the instrument now holds more.
  Fault grown = fault("ML", Fault::Kind::Reply);
  grown.text = "3015";
  grown.skip = 1;  // the download's own "ML" is answered as it was
  sim.injectFault(grown);
  verdanix::TVxData* record = device->download(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(sim.faultsApplied("ML", Fault::Kind::Reply), 1);
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(device->device()->memLast(), 3015);
  EXPECT_EQ(device->eraseReport(), "The instrument's memory was not erased.\nIt now holds 3015 bytes; 3000 were read.");
  record->release();
  device->device()->refresh();
  // The second reading, with other block boundaries, gives other bytes where no sum can see
  // it (two bytes change places): nothing is erased.
  Fault swapped = fault("MR", Fault::Kind::Swap);
  swapped.address = 1000;
  swapped.skip = 1;  // the download's own reading of that block goes through
  sim.injectFault(swapped);
  record = device->download(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::Swap), 1);
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(device->eraseReport(),
            "The instrument's memory was not erased.\nA second reading of its memory did not give the same bytes; a "
            "third reading settled every difference.");
  EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), options.image);
  EXPECT_EQ(sim.memory(), options.image);
  record->release();
  // Unchanged: the image is in output.bin before the memory goes.
  record = device->download(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(device->eraseReport(), "");
  EXPECT_EQ(count("ME"), 1u);
  EXPECT_TRUE(sim.memory().empty());
  std::ifstream out(TDevice::outputFilePath(), std::ios::binary);
  vxsim::Bytes saved((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, options.image);
  record->release();
}

// The line is lost during the second reading: the download stands, nothing is erased.
TEST_F(InstrumentLink, AnEraseWhoseSecondReadingIsCutDoesNotHappen) {
  settings.erase = true;
  startAndFind();
  device->stopWatch();
  Fault cut = fault("MR", Fault::Kind::HangUp);
  cut.address = 1000;
  cut.skip = 1;  // the download's own reading of that block goes through
  cut.after = 10;
  sim.injectFault(cut);
  verdanix::TVxData* record = device->download(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), options.image);
  record->release();
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::HangUp), 1);
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(sim.memory(), options.image);
  EXPECT_EQ(device->eraseReport().rfind("The instrument's memory was not erased.\nA second reading of its memory "
                                        "failed: the connection to the instrument was lost at ", 0),
            0u)
      << device->eraseReport();
}

TEST_F(InstrumentLink, ADownloadCutByAHangUpFailsAtOnce) {
  settings.erase = true;  // a failed download never erases
  startAndFind();
  device->stopWatch();
  Fault cut = fault("MR", Fault::Kind::HangUp);
  cut.address = 256;
  cut.after = 100;
  sim.injectFault(cut);
  vxtest::LogCapture log;
  EXPECT_EQ(device->download(nullptr), nullptr);
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::HangUp), 1);
  EXPECT_TRUE(log.contains("error in download"));
  EXPECT_EQ(vxtest::readsOfBlockHolding(sim.commands(), 256), 1u);  // a lost line is not asked again
  EXPECT_EQ(count("ME"), 0u);
}

TEST_F(InstrumentLink, CalibrationTableAndItsCutReply) {
  startAndFind();
  int entries = device->device()->table().count();
  EXPECT_GT(entries, 0);
  auto* v = dynamic_cast<verdanix::TVerdanix*>(device->device());
  ASSERT_NE(v, nullptr);
  device->stopWatch();
  sim.injectFault(fault("CT", Fault::Kind::CtCut));
  vxtest::LogCapture log;
  v->readTable();
  // The cut reading is not taken; the table is read again until two readings agree.
  EXPECT_EQ(sim.faultsApplied("CT", Fault::Kind::CtCut), 1);
  EXPECT_TRUE(log.contains("function readTable -> read DataType failed "));
  EXPECT_EQ(v->table().count(), entries);
}

TEST_F(InstrumentLink, EraseMemory) {
  startAndFind();
  device->stopWatch();
  Fault refused = fault("ME", Fault::Kind::Reply);
  refused.text = "ER";
  sim.injectFault(refused);
  EXPECT_FALSE(device->memoryErase());
  EXPECT_EQ(sim.faultsApplied("ME", Fault::Kind::Reply), 1);
  EXPECT_EQ(sim.memory(), options.image);
  EXPECT_TRUE(device->memoryErase());
  EXPECT_TRUE(sim.memory().empty());
  device->device()->refresh();
  EXPECT_EQ(device->device()->memLast(), 0);
  EXPECT_FALSE(device->device()->supports(verdanix::kDownload));
}

TEST_F(InstrumentLink, FirmwareUploadWithPageErrorsThenANewSearch) {
  startAndFind();
  std::string firmware;
  for (int i = 0; i < 700; ++i) firmware += char(i * 31 + 7);
  std::string path = (home / "new.bxn").string();
  std::ofstream(path, std::ios::binary) << firmware;
  Fault pageError = fault("PW", Fault::Kind::Reply, 2);
  pageError.skip = 1;
  pageError.text = "ER";
  sim.injectFault(pageError);
  device->stopWatch();
  device->setState(deviceUploading);
  std::vector<int> progress;
  EXPECT_TRUE(device->uploadFirmwareFile([&](int p) { progress.push_back(p); }, path));
  EXPECT_EQ(progress, (std::vector<int>{36, 73, 100}));
  EXPECT_EQ(sim.faultsApplied("PW", Fault::Kind::Reply), 2);
  vxsim::Bytes written = sim.firmware();
  ASSERT_GE(written.size(), firmware.size());
  EXPECT_EQ(std::string(written.begin(), written.begin() + long(firmware.size())), firmware);
  EXPECT_EQ(count("RB"), 1u);
  EXPECT_EQ(count("RN"), 1u);
  device->reset();
  device->setState(deviceIdle);
  EXPECT_EQ(device->deviceName(), "");
  device->search();
  ASSERT_TRUE(waitUntil([&] { return found(); }));
  // A firmware file that cannot be read fails without touching the instrument.
  device->stopWatch();
  size_t before = sim.commands().size();
  EXPECT_FALSE(device->uploadFirmwareFile(nullptr, (home / "missing.bxn").string()));
  EXPECT_EQ(sim.commands().size(), before);
}

TEST_F(InstrumentLink, DebugImageFile) {
  start();
  vxsim::Bytes image = vxsim::demoImage(4);
  std::string path = (home / "debug.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  // Without an instrument the newest record class reads it.
  verdanix::TVxData* record = device->loadImageFile(path);
  ASSERT_NE(dynamic_cast<verdanix::TVerdanixRecord16*>(record), nullptr);
  EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), image);
  EXPECT_TRUE(record->modified);
  record->release();
  // With an instrument of record format 11 its class reads it.
  sim.stop();
  options.version = "1.1.1.1";
  start();
  device->search();
  ASSERT_TRUE(waitUntil([&] { return found(); }));
  record = device->loadImageFile(path);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(dynamic_cast<verdanix::TVerdanixRecord12*>(record), nullptr);
  EXPECT_NE(dynamic_cast<verdanix::TVerdanixRecord11*>(record), nullptr);
  record->release();
}

// Firmware statuses on a paced line from an instrument that takes 20 ms to answer: a status that
// comes twice (5 ms apart) is no answer to the next command. A page that the instrument refused
// after such a status is sent again; a refused commit is no success, whatever status came
// first, and leaves the instrument in its boot loader.
TEST_F(InstrumentLink, FirmwareStatusesThatComeTwice) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool ok;
  };
  auto twice = [](const std::string& command, int skip) {
    Fault f = fault(command, Fault::Kind::Copy);
    f.skip = skip;
    f.ms = 5;
    return f;
  };
  auto refused = [](const std::string& command, int skip) {
    Fault f = fault(command, Fault::Kind::Reply);
    f.skip = skip;
    f.text = "ER";
    return f;
  };
  const Case cases[] = {
      {"the last page's status twice, the commit refused", {twice("PW", 2), refused("PC", 0)}, false},
      {"a page's status twice, the next page refused once", {twice("PW", 0), refused("PW", 1)}, true},
      {"the commit refused", {refused("PC", 0)}, false},
      {"the commit's status twice", {twice("PC", 0)}, true},
      {"every page's status twice", {[&] {
         Fault f = twice("PW", 0);
         f.count = -1;
         return f;
       }()},
       true},
  };
  std::string firmware;
  for (int i = 0; i < 700; ++i) firmware += char(i * 29 + 3);  // three pages
  std::string path = (home / "VX000004.bxn").string();
  std::ofstream(path, std::ios::binary) << firmware;
  options.pace = true;
  options.turnaroundMs = 20;
  verdanix::TVerdanix::reconnectDelayMs = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAndFind();
    device->stopWatch();
    for (const Fault& f : c.faults) sim.injectFault(f);
    EXPECT_EQ(device->uploadFirmwareFile(nullptr, path), c.ok);
    for (const Fault& f : c.faults) EXPECT_GE(sim.faultsApplied(f.command, f.kind), 1) << "the fault never applied";
    vxsim::Bytes written = sim.firmware();
    if (c.ok) {
      ASSERT_GE(written.size(), firmware.size());
      EXPECT_EQ(std::string(written.begin(), written.begin() + long(firmware.size())), firmware);
      EXPECT_EQ(sim.mode(), vxsim::Mode::Normal);
      EXPECT_EQ(device->failureCause(), "");
    } else {
      EXPECT_TRUE(written.empty());
      EXPECT_EQ(sim.mode(), vxsim::Mode::Boot);
      std::string cause = device->failureCause();
      EXPECT_EQ(cause.rfind("The instrument did not take the new firmware.", 0), 0u) << cause;
    }
    device.reset();
    sim.stop();
    sim.clearFaults();
  }
  verdanix::TVerdanix::reconnectDelayMs = 1000;
}
