#pragma once
// Faults of the simulated instrument for tests, and the switches the settings dialog would
// give (header only: the simulator is linked into the tests that drive it).
#include <string>

#include "vxSettings.h"
#include "vxsim.h"

namespace vxtest {

// A fault of the block request that holds `address` (-1: any block).
inline vxsim::Fault blockFault(vxsim::Fault::Kind kind, long address) {
  vxsim::Fault f;
  f.command = "MR";
  f.kind = kind;
  f.address = address;
  return f;
}

// A fault of `command`, for `count` of them.
inline vxsim::Fault commandFault(const std::string& command, vxsim::Fault::Kind kind, int count = 1) {
  vxsim::Fault f;
  f.command = command;
  f.kind = kind;
  f.count = count;
  return f;
}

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
