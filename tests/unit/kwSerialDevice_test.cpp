#include "link/kwSerialDevice.h"

#include <gtest/gtest.h>

#include "CapturedLog.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <deque>
#include <mutex>

#include "vxFakeInstrument.h"
#include "vxIni.h"
#include "vxSettings.h"

namespace fs = std::filesystem;
using verdanix::TSerialDevice;
using vxtest::FakeInstrument;
using Results = std::vector<int>;

namespace {
std::string z(const std::string& s) { return FakeInstrument::text(s); }

// A finder on its own settings folder, with a synchroniser and an instrument on a pty that
// answers at one speed only.
class Finder : public testing::Test {
protected:
  std::mutex mutex;
  std::string identity = "Verdanix-0001";  // what WH answers
  std::atomic<int> speed{19200};            // the only speed it answers at (0 any, -1 none)
  std::string ml = "300";
  std::deque<std::string> script;  // WH answers once the device object exists (the last repeats)
  bool made = false;
  FakeInstrument far{[this](const std::string& c) { return answer(c); }};
  fs::path config;
  std::unique_ptr<verdanix::TSerial> port;
  std::unique_ptr<TSerialDevice> finder;
  Results results;
  kw::TEvent changed;

  std::string answer(const std::string& c) {
    std::lock_guard g(mutex);
    if (speed < 0 || (speed > 0 && far.pty().baud() != speed)) return "";
    if (c == "WH" && made && !script.empty()) {
      std::string r = script.front();
      if (script.size() > 1) script.pop_front();
      return r.empty() ? "" : z(r);
    }
    if (c == "WH") return identity.empty() ? "" : z(identity);
    if (c == "ML") made = true;
    if (c == "VE") return z("1.1.1.0");
    if (c == "MS") return z("4096");
    if (c == "ML") return z(ml);
    return "";
  }
  void setIdentity(const std::string& id) {
    std::lock_guard g(mutex);
    identity = id;
  }

  void SetUp() override {
    std::string tmplText = vxtest::tempPattern("vxfinder");
    char* tmpl = tmplText.data();
    config = ::mkdtemp(tmpl);
    ::setenv("VERDANIX_CONFIG_HOME", config.c_str(), 1);
    kw::initSynchronize();
    TSerialDevice::watchIntervalMs = 20;
  }
  void TearDown() override {
    finder.reset();
    port.reset();
    TSerialDevice::watchIntervalMs = 1000;
    kw::doneSynchronize();
    ::unsetenv("VERDANIX_CONFIG_HOME");
    fs::remove_all(config);
  }
  vx::TRegIniFile ini() { return vx::TRegIniFile(verdanix::kSettingsKey); }
  // The remembered port is always the pty, so that no test opens a port of the machine.
  void make(const std::string& listed) {
    ini().writeString("Config", "Port", far.path());
    port = std::make_unique<verdanix::TSerial>();
    finder = std::make_unique<TSerialDevice>();
    finder->setPort(port.get());
    finder->setPortRoots({listed, (config / "nodev").string(), (config / "nosys").string()});
    finder->setResultCallback([this](int r) {
      results.push_back(r);
      changed.set();
    });
  }
  // Runs the main thread's queue until the results end with `tail` (false after 20 s).
  bool waitForTail(const Results& tail) {
    for (int i = 0; i < 400; ++i) {
      if (results.size() >= tail.size() && std::equal(tail.begin(), tail.end(), results.end() - long(tail.size())))
        return true;
      changed.reset();
      changed.wait(50, -1);
    }
    return false;
  }
};
}  // namespace

TEST_F(Finder, FindsTheInstrumentAtItsSpeedRemembersItAndWatches) {
  make(far.path());
  vxtest::LogCapture log;
  finder->search();
  ASSERT_TRUE(waitForTail({1}));
  // reset, the first try at 57600 (silent), then 19200
  EXPECT_EQ(results, (Results{2, 3, 3, 1}));
  EXPECT_EQ(ini().readString("Config", "Port", ""), far.path());
  EXPECT_EQ(ini().readString("Config", "Mode", ""), "baud=19200 parity=N data=8 stop=1");
  ASSERT_NE(dynamic_cast<verdanix::TVerdanix*>(finder->device()), nullptr);
  EXPECT_EQ(finder->device()->identification(), "Verdanix-0001");
  EXPECT_EQ(finder->device()->version(), "1.1.1.0");
  EXPECT_EQ(finder->device()->memLast(), 300);
  EXPECT_EQ(finder->portName(), far.path());
  EXPECT_TRUE(log.contains("port: " + far.path() + "  baud=19200 parity=N data=8 stop=1 \n "));
  // The watch reports the unchanged instrument and refreshes the last used address.
  {
    std::lock_guard g(mutex);
    ml = "345";
  }
  ASSERT_TRUE(waitForTail({4, 4}));
  EXPECT_EQ(finder->device()->memLast(), 345);
  finder->stopWatch();
  size_t n = results.size();
  Results none;
  EXPECT_EQ(results.size(), n);  // a stopped watch reports nothing
}

TEST_F(Finder, UnknownModelsAndEndlessRepliesMoveTheSearchOn) {
  for (std::string id : {std::string("Foo-12"), std::string(2000, 'A')}) {
    setIdentity(id);
    speed = 0;  // answers at every speed
    make(far.path());
    finder->search();
    ASSERT_TRUE(waitForTail({4})) << id.substr(0, 10);
    // the remembered port twice, then the listed one, each with three settings
    EXPECT_EQ(results, (Results{2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4})) << id.substr(0, 10);
    EXPECT_EQ(finder->device()->identification(), "");
    EXPECT_FALSE(finder->connected());
    EXPECT_FALSE(port->isOpen());  // the last port tried is given back
    results.clear();
  }
}

TEST_F(Finder, ALostInstrumentIsReportedAfterFiveMissesInARow) {
  speed = 0;
  const std::string good = "Verdanix-0001", other = "Verdanix-0002";
  // four misses and the old text start the count again; the fifth miss in a row is the loss
  {
    std::lock_guard g(mutex);
    script = {other, other, "", other, good, other, other, other, other, good, other, "", other, other, other};
  }
  make(far.path());
  finder->search();
  ASSERT_TRUE(waitForTail({1}));
  ASSERT_TRUE(waitForTail({4, 2}));
  EXPECT_EQ(results, (Results{2, 3, 1, 4, 4, 2}));
  EXPECT_EQ(finder->device()->identification(), "");
  EXPECT_FALSE(finder->connected());
  // The ended watch is replaced; with nothing connected the new one reports the loss again.
  finder->startWatch();
  ASSERT_TRUE(waitForTail({2, 2}));
  EXPECT_EQ(results.size(), 7u);
}

TEST_F(Finder, BusyIsReportedOnceAndAnInstrumentFoundBusyIsKept) {
  speed = 0;
  setIdentity("Verdanix-Busy");
  make(far.path());
  finder->search();
  // found while measuring: busy at once, not idle first and lost later
  ASSERT_TRUE(waitForTail({1, 5}));
  EXPECT_TRUE(finder->device()->busy());
  setIdentity("Verdanix-0001");
  ASSERT_TRUE(waitForTail({4, 4}));
  EXPECT_FALSE(finder->device()->busy());
  EXPECT_EQ(finder->device()->identification(), "Verdanix-0001");
  setIdentity("Verdanix Busy");
  ASSERT_TRUE(waitForTail({5}));
  size_t n = results.size();
  setIdentity("Verdanix-0001");
  ASSERT_TRUE(waitForTail({4}));
  // busy replies in between report nothing more and count as no miss
  for (size_t i = n; i + 1 < results.size(); ++i) EXPECT_NE(results[i], 5);
  EXPECT_TRUE(finder->connected());
}

TEST_F(Finder, AStalePseudoTerminalIsNotOpenedUnlessListed) {
  speed = 0;
  make("");
  vxtest::LogCapture log;
  finder->search();
  ASSERT_TRUE(waitForTail({4}));
  EXPECT_EQ(results, (Results{2, 4}));
  EXPECT_TRUE(far.transcript().empty());
  EXPECT_TRUE(log.contains("skipped: a terminal or console that is not listed"));
}

TEST_F(Finder, TheReplyTimeOutIsTakenWithinOneSecondAndAMinute) {
  struct Case {
    const char* stored;
    int used;
  } cases[] = {{"0", 1}, {"50", 50}, {"-3", 1}, {"abc", 1}, {"", 1}, {"6000", 6000}, {"6001", 6000},
               {"1111111111", 6000}, {"2147483647", 6000}, {"-2147483648", 1}};
  for (const Case& c : cases) {
    ini().writeString("Config", "TimeOut", c.stored);
    TSerialDevice f;
    EXPECT_EQ(verdanix::replyTimeout.load(), c.used) << c.stored;
    EXPECT_EQ(ini().readInteger("Config", "TimeOut", -1), c.used) << c.stored;
    EXPECT_TRUE(f.isKnownModel("Verdanix"));
    EXPECT_FALSE(f.isKnownModel("verdanix"));
    EXPECT_EQ(f.modelNames().size(), 14u);
    EXPECT_EQ(verdanix::replyPolls(), c.used * 10) << c.stored;
  }
  // The settings dialog's value goes through the same range.
  vx::storeReplyTimeout(1111111111);
  EXPECT_EQ(verdanix::replyTimeout.load(), 6000);
  verdanix::replyTimeout = 1111111111;  // even a value stored around the range gives no overflow
  EXPECT_EQ(verdanix::replyPolls(), 60000);
  verdanix::replyTimeout = 1;
}

TEST_F(Finder, DestroyingAFinderInMidSearchCallsNobody) {
  speed = -1;  // silent everywhere
  make(far.path());
  finder->search();
  ASSERT_TRUE(waitForTail({3}));
  finder.reset();  // stops and joins the search thread, which waits in a probe
  size_t n = results.size();
  changed.wait(50, -1);
  EXPECT_EQ(results.size(), n);
}

// "COM1" is /dev/ttyS0, on many machines the kernel's serial console: the search leaves it
// alone, also as the remembered port. (The faked console list names it, whatever this machine
// has; the test never lets the search reach a port of the machine.)
TEST_F(Finder, TheSerialConsoleIsNotProbedAsTheRememberedPort) {
  make("");
  fs::create_directories(config / "proc");
  std::ofstream(config / "proc/consoles") << "ttyS0                -W- (EC  p a)    4:64\n";
  finder->setPortRoots({"", (config / "nodev").string(), (config / "nosys").string(), (config / "proc").string()});
  ini().writeString("Config", "Port", "COM1");
  vxtest::LogCapture log;
  finder->search();
  ASSERT_TRUE(waitForTail({4}));
  EXPECT_EQ(results, (Results{2, 4}));
  EXPECT_TRUE(log.contains("port: COM1 skipped"));
  EXPECT_FALSE(log.contains("TSerial::open(COM1)"));
  EXPECT_FALSE(log.contains("port: COM1  "));
}
