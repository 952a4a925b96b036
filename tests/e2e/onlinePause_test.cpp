// The generation-11 window's pause with the instrument watched: the device module shows
// "online command running" for the whole pause whatever the watch reports, and afterwards
// follows the instrument (busy while it still measures).
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>

#include "CapturedLog.h"
#include "link/kwSerialDevice.h"
#include "vxApplication.h"
#include "vxIni.h"
#include "vxOnlineControls.h"
#include "vxQtPump.h"
#include "vxsim.h"
#include "wqDevice.h"
#include "wqOnline11.h"

namespace {

class OnlinePause : public testing::Test {
protected:
  struct Shown {
    int state;
    bool pausing;
    bool simBusy;
  };

  void SetUp() override {
    setenv("VERDANIX_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
    initApplication();
    verdanix::TSerialDevice::watchIntervalMs = 20;
    installOnlineWindows({nullptr, {}, {}});  // the window sets the device module's state
  }
  void TearDown() override {
    delete window;
    device.reset();
    sim.stop();
    verdanix::TSerialDevice::watchIntervalMs = 1000;
    TfmOnline11::pauseMs = 2500;
    onlineHooks() = {};
    verdanix::setOnlineWindowMaker(nullptr);
    doneApplication();
  }
  void start(int measureMs, int pauseMs) {
    TfmOnline11::pauseMs = pauseMs;
    vxsim::Options o;
    o.version = vxsim::versionForProfile("g11");
    o.measureMs = measureMs;
    o.clockRuns = false;
    o.image = vxsim::demoImage(2);
    std::string port = sim.start(o);
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
    device = std::make_unique<TDevice>();
    device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
    device->search();
    ASSERT_TRUE(QTest::qWaitFor([&] { return device->state() == deviceIdle && !device->deviceName().empty(); }, 30000));
    window = dynamic_cast<TfmOnline11*>(device->createOnlineWindow());
    ASSERT_NE(window, nullptr);
    device->OnChange = [this](TDevice* d) { shown.push_back({d->state(), window && window->pausing(), sim.busy()}); };
  }
  // Starts "OJIP" and waits for the pause to end.
  void runProtocol() {
    window->btOJIP->click();
    ASSERT_TRUE(window->pausing());
    EXPECT_EQ(device->state(), deviceOnline);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->pausing(); }, 10000));
  }
  void expectHeldDuringThePause() {
    size_t during = 0;
    for (const Shown& s : shown)
      if (s.pausing) {
        EXPECT_EQ(s.state, deviceOnline);
        ++during;
      }
    EXPECT_GE(during, 1u);
  }

  vxtest::TempFolder dir;
  vx::QtPump pump;
  vxsim::Simulator sim;
  std::unique_ptr<TDevice> device;
  TfmOnline11* window = nullptr;
  std::vector<Shown> shown;
};

TEST_F(OnlinePause, TheWatchDoesNotEndThePauseEarly) {
  ASSERT_NO_FATAL_FAILURE(start(200, 800));
  auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(runProtocol());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(800));
  expectHeldDuringThePause();
  // The measurement ended within the pause: the device is idle at once.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().state, deviceIdle);
  EXPECT_FALSE(shown.back().pausing);
  EXPECT_TRUE(window->btOJIP->isEnabled());
}

TEST_F(OnlinePause, AMeasurementLongerThanThePauseShowsBusyUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(start(2000, 600));
  ASSERT_NO_FATAL_FAILURE(runProtocol());
  expectHeldDuringThePause();
  // Right after the pause the instrument still measures.
  ASSERT_TRUE(sim.busy());
  EXPECT_EQ(device->state(), deviceBusy);
  ASSERT_TRUE(QTest::qWaitFor([&] { return device->state() == deviceIdle; }, 10000));
  EXPECT_FALSE(sim.busy());
  // Never idle while the instrument measured.
  for (const Shown& s : shown)
    if (s.simBusy) {
      EXPECT_NE(s.state, deviceIdle);
    }
}

}  // namespace
