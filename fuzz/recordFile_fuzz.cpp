// Reads arbitrary bytes as a data file under every record class name, converts what loaded to
// the newest record class, walks it and writes it again. Any input must end in a record or a
// kw::Exception, never a crash, a hang or an allocation the file cannot back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records/kwRecords.h"

namespace {

bool setUp() {
  char pattern[] = "/tmp/vxfuzz-XXXXXX";
  if (mkdtemp(pattern)) setenv("VERDANIX_TEMP", pattern, 1);
  kw::initFactory();
  verdanix::registerRecordClasses();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size > (1u << 20)) return 0;
  kw::TMStream stream(static_cast<int>(size));
  if (size) std::memcpy(stream.buffer(), data, size);
  try {
    kw::TRef<kw::TBase> object(kw::TStream::loadObject(&stream));
    auto* record = dynamic_cast<verdanix::TVxData*>(object.get());
    if (!record) return 0;
    kw::TRef<verdanix::TVerdanixRecord16> shown(verdanix::convertToRecord16(record));
    for (int i = -1; i <= static_cast<int>(shown->descriptions.size()); ++i) (void)shown->description(i);
    verdanix::TVxDataEvent e;
    shown->parseData(e);
    kw::TMStream out(0);
    kw::writeClassName(&out, shown.get());
    shown->save(&out);
  } catch (const kw::Exception&) {
  }
  return 0;
}
