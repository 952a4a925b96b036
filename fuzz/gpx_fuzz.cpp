// GPX tracks as they come: the type is decided from the bytes (GPX by its first element, with
// or without a declaration; logger logs have a target of their own), then the file is read. Reading must end without a crash,
// every point read must hold a valid time and a position in range, and the track stays in
// order.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "records/kwGPS.h"
#include "core/kwStream.h"
#include "records/kwVxTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  kw::TMStream stream(0);
  if (size) stream.write(data, static_cast<int>(size));
  if (verdanix::TGPSData::detectFileType(&stream) != verdanix::TGPSData::ftGPX) return 0;
  verdanix::TGPSData track;
  track.loadFile(&stream);
  int previous = -1;
  for (int i = 0; i < track.count(); ++i) {
    const auto& p = track[i];
    int t = 0;
    try {
      t = secondsSince2000(p.time);
    } catch (const std::exception&) {
      __builtin_trap();  // a point whose time is no date-time
    }
    if (t < previous) __builtin_trap();
    previous = t;
    for (const auto* c : {&p.latitude, &p.longitude}) {
      if (c->degrees < 0 || !(c->minutes >= 0.0 && c->minutes < 60.0)) __builtin_trap();
    }
    if (p.latitude.degrees > 90 || p.longitude.degrees > 180) __builtin_trap();
  }
  return 0;
}
