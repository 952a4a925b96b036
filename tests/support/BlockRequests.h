#pragma once
// Block requests ("MR<start>:<end>" and its zero byte) as the simulated instrument saw them.
#include <cstdio>
#include <string>
#include <vector>

namespace vxtest {

// How many of `commands` ask for a block that holds `address`.
inline size_t readsOfBlockHolding(const std::vector<std::string>& commands, long address) {
  size_t n = 0;
  for (const std::string& c : commands) {
    long s = 0, e = 0;
    if (c.rfind("MR", 0) == 0 && std::sscanf(c.c_str(), "MR%ld:%ld", &s, &e) == 2 && s <= address && address < e) ++n;
  }
  return n;
}

}  // namespace vxtest
