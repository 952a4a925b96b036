// Stored forms of the GPS track and the calibration table, as they lie inside data files:
// loading arbitrary bytes either fails with the library's exception or gives an object whose
// saved form loads back to the same saved form. A track saves exactly the bytes it read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "records/kwGPS.h"
#include "records/kwNTable.h"
#include "core/kwStream.h"

namespace {

std::vector<unsigned char> saved(kw::TStorable& object) {
  kw::TMStream out(0);
  object.save(&out);
  return {out.buffer(), out.buffer() + out.size()};
}

template <class T>
void roundTrip(const uint8_t* data, size_t size, bool exact) {
  kw::TMStream in(0);
  in.write(data, static_cast<int>(size));
  in.seek(0, 0);
  T object;
  try {
    object.load(&in);
  } catch (const kw::Exception&) {
    return;
  }
  auto first = saved(object);
  if (exact && (first.size() != static_cast<size_t>(in.position()) ||
                std::memcmp(first.data(), data, first.size()) != 0))
    __builtin_trap();
  kw::TMStream again(0);
  again.write(first.data(), static_cast<int>(first.size()));
  again.seek(0, 0);
  T back;
  back.load(&again);
  if (saved(back) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) roundTrip<verdanix::TGPSData>(data + 1, size - 1, true);
  else roundTrip<verdanix::TNTable>(data + 1, size - 1, false);
  return 0;
}
