// GPS logger logs: the first input byte picks the header ("EverMore", "EverMoreV1.01" or none),
// the rest are the records. Reading must end without a crash, and the track stays in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "records/kwGPS.h"
#include "core/kwStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<unsigned char> file;
  const char* id = data[0] % 3 == 0 ? "EverMore" : data[0] % 3 == 1 ? "EverMoreV1.01" : nullptr;
  if (id) {
    unsigned char header[16] = {};
    std::memcpy(header, id, std::strlen(id));
    file.assign(header, header + 16);
  }
  file.insert(file.end(), data + 1, data + size);
  kw::TMStream stream(0);
  stream.write(file.data(), static_cast<int>(file.size()));
  verdanix::TGPSData track;
  track.loadFile(&stream);
  for (int i = 1; i < track.count(); ++i)
    if (track[i].time < track[i - 1].time) __builtin_trap();
  return 0;
}
