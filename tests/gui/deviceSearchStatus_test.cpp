// The status bar during a search names the device path the search tries, not the port's
// remembered "COMn" name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>

#include "MainWindowFixture.h"
#include "link/kwSerialDevice.h"
#include "vxIni.h"
#include "vxQtPump.h"

namespace {

class DeviceSearchStatus : public vxtest::MainWindowFixture {
protected:
  vx::QtPump pump;
};

TEST_F(DeviceSearchStatus, ShowsTheDevicePathOfAComName) {
  // COM256 opens /dev/ttyS255, which no machine of ours has: every try fails at once.
  struct stat st {};
  if (::stat("/dev/ttyS255", &st) == 0) GTEST_SKIP() << "/dev/ttyS255 exists here";
  vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", "COM256");
  Device->finder().setPortRoots({"COM256", dir.file("nodev"), dir.file("nosys"), dir.file("noproc")});
  std::vector<std::string> shown;
  auto refresh = Device->OnChange;
  Device->OnChange = [&](TDevice* d) {
    refresh(d);
    if (d->state() == deviceSearching) shown.push_back(main->panelText(2));
  };
  main->meDeviceIDClick();
  ASSERT_TRUE(QTest::qWaitFor([] { return Device->finder().result() == verdanix::resultIdle; }, 30000));
  ASSERT_FALSE(shown.empty());
  for (const std::string& text : shown) EXPECT_EQ(text, "Searching on /dev/ttyS255");
  EXPECT_EQ(Device->portName(), "/dev/ttyS255");
}

}  // namespace
