#pragma once
// The switches the settings dialog would give, for tests.
#include "vxSettings.h"

namespace vxtest {

// The user's switches with "Memory Erase" as the test sets it; the rest are the defaults.
struct EraseSwitch : vx::TGeneralSettings {
  bool erase = false;
  bool IsInverted() const override { return false; }
  bool IsAddToOpened() const override { return true; }
  bool IsSingleGraph() const override { return true; }
  bool IsMemoryErase() const override { return erase; }
  bool IsGPSVisible() const override { return false; }
};

}  // namespace vxtest
