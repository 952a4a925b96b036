// Feeds arbitrary bytes to the readers of the instrument's replies: identification fields,
// version numbers, decimal replies, the calibration table and the port-name rules. Any crash,
// hang, leak or sanitizer report is a fault; refused input is expected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/kwSerial.h"
#include "records/kwNTable.h"
#include "core/kwUtils.h"
#include "link/kwVxDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cut = text.substr(0, text.find('\0'));  // a text reply ends at its zero byte
  long long sink = verdanix::hasBusyField(cut) + verdanix::hasBootField(cut);
  sink += verdanix::generationOf(cut) + verdanix::recordFormatOf(cut);
  sink += verdanix::parseDecimalReply(cut) & 1;

  verdanix::TBytesReply reply(data, size);
  verdanix::TNTable table;
  try {
    verdanix::parseCalibrationTable(reply, table);
  } catch (const kw::Exception&) {
  }
  if (table.count() > verdanix::kMaxTableEntries) __builtin_trap();

  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= cut.size(); ++i)
    if (i == cut.size() || cut[i] == ',') {
      names.push_back(cut.substr(start, i - start));
      start = i + 1;
    }
  for (const std::string& n : names) sink += long(verdanix::portDevicePath(n).size());
  static volatile long long observed;
  observed = sink;
  return 0;
}
