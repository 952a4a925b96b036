#pragma once
// Faults of the simulated instrument for tests, and the switches the settings dialog would
// give (header only: the simulator is linked into the tests that drive it).
#include <string>

#include "EraseSwitch.h"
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

}  // namespace vxtest
