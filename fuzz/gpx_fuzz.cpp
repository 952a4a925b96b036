// GPX tracks: any text after an XML declaration. Reading must end without a crash, every
// point read must hold a position in range, and the track stays in order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kwGPS.h"
#include "kwStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = "<?xml version=\"1.0\"?>";
  text.append(reinterpret_cast<const char*>(data), size);
  kw::TMStream stream(0);
  stream.write(text.data(), static_cast<int>(text.size()));
  verdanix::TGPSData track;
  track.loadFile(&stream);
  for (int i = 0; i < track.count(); ++i) {
    const auto& p = track[i];
    if (p.latitude.degrees < 0 || p.latitude.degrees > 90 || p.longitude.degrees < 0 ||
        p.longitude.degrees > 180)
      __builtin_trap();
    if (i > 0 && p.time < track[i - 1].time) __builtin_trap();
  }
  return 0;
}
