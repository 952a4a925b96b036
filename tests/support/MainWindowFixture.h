#pragma once
// The program's modules as start-up makes them, in folders of the test's own, for tests of
// the main window (header only: it needs the window library, which the core tests do not).
#include <gtest/gtest.h>

#include <cstdlib>

#include "CapturedLog.h"
#include "vxApplication.h"
#include "vxUi.h"
#include "wqData.h"
#include "wqDevice.h"
#include "wqMain.h"

namespace vxtest {

class MainWindowFixture : public testing::Test {
protected:
  void SetUp() override {
    setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("VERDANIX_TEMP", dir.file("state").c_str(), 1);
    initApplication();
    Device = new TDevice();
    prepareDevice();
    Data = new TData();
    main = new TfmMain();
    main->AttachDevice();
  }
  void TearDown() override {
    delete main;
    delete Data;
    Data = nullptr;
    delete Device;
    Device = nullptr;
    doneApplication();
    unsetenv("VERDANIX_CONFIG_HOME");
    unsetenv("VERDANIX_TEMP");
  }
  // Runs once the device module exists, before the windows are made.
  virtual void prepareDevice() {}

  TempFolder dir;
  vx::TScriptedUi ui;
  TfmMain* main = nullptr;
};

}  // namespace vxtest
