// Walks arbitrary bytes as a memory image, with every closure set, and builds the newest
// record class from them (descriptions and reference lists). Any input must end normally or
// in a kw::Exception, never a crash, a hang or a read outside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/kwRecords.h"

namespace {

bool setUp() {
  // Unknown record IDs dump the image into the private folder: keep that out of the user's.
  char pattern[] = "/tmp/vxfuzz-XXXXXX";
  if (mkdtemp(pattern)) setenv("VERDANIX_TEMP", pattern, 1);
  return true;
}

volatile unsigned long long sink = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size > (1u << 20)) return 0;
  const int n = static_cast<int>(size);
  unsigned long long sum = 0;
  auto mix = [&sum](long long v) { sum = sum * 31 + static_cast<unsigned long long>(v); };
  try {
    kw::TRef<verdanix::TVxData> image(new verdanix::TVxData(verdanix::TVxData::copyImage(data, n), n));
    verdanix::TVxDataEvent e;
    e.onTime = [&](const TVerdanixTime* t) { mix(t->word0); mix(t->word1); };
    e.onFo = e.onFt = e.onPRI = e.onNDVI = [&](int a, int b) { mix(a); mix(b); };
    e.onQY = e.on4LED = [&](int a, int b, int c, int d) { mix(a); mix(b); mix(c); mix(d); };
    e.onMeasure = [&](verdanix::TProtocol* p) {
      mix(p->size);
      mix(static_cast<long long>(p->name.size()));
      if (p->size) mix(p->program[p->size - 1]);
    };
    e.onData = [&](int id, const unsigned char* b, int count) {
      mix(id);
      if (count) { mix(b[0]); mix(b[count - 1]); }
    };
    e.onOD = [&](int id, int a, int b, int c) { mix(id); mix(a); mix(b); mix(c); };
    e.onN = [&](int key, float v) { mix(key); mix(v == v); };
    e.onFloat = [&](int id, float) { mix(id); };
    e.onPAR = [&](int id, int a, int b, int v) { mix(id); mix(a); mix(b); mix(v); };
    e.onZOLI = [&](int id, int a, int b, int c, int v) { mix(id); mix(a); mix(b); mix(c); mix(v); };
    e.onRZI = [&](int r, int a, int b, int c) { mix(r); mix(a); mix(b); mix(c); };
    e.onGPS = [&](const verdanix::TGPSCoordinate* lon, const verdanix::TGPSCoordinate* lat) {
      mix(lon->degrees); mix(lat->degrees); mix(lon->hemisphere);
    };
    e.onLight = [&](unsigned char k, unsigned short w, unsigned char p, float) { mix(k); mix(w); mix(p); };
    image->parseData(e);
    kw::TRef<verdanix::TVerdanixRecord16> record(
        new verdanix::TVerdanixRecord16(verdanix::TVxData::copyImage(data, n), n, nullptr));
    mix(static_cast<long long>(record->descriptions.size()));
  } catch (const kw::Exception&) {
  }
  sink = sum;
  return 0;
}
