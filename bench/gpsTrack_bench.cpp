// The nearest-point search over GPS tracks (per lookup; it grows with the logarithm of the
// track), building a track in time order, and reading a logger log.
#include <benchmark/benchmark.h>

#include <vector>

#include "records/kwGPS.h"
#include "core/kwStream.h"
#include "vxClock.h"

namespace {

// Going through vx's seconds count makes seconds, minutes, hours and days carry over correctly,
// e.g. 3605 gives 2020-01-01 01:00:05.
TVerdanixTime timeAt(int secondsFromStart) {
  vx::TDateTimeFields f = vx::fromSeconds(vx::toSeconds({2020, 1, 1, 0, 0, 0}) + secondsFromStart);
  return TVerdanixTime::pack(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// n points 5 seconds apart in rising time at a fixed longitude, with the latitude's second field
// growing by 1e-5 per point.
verdanix::TGPSData makeTrack(int n) {
  verdanix::TGPSData track;
  for (int i = 0; i < n; ++i) {
    verdanix::TGPSData::DATA p;
    p.time = timeAt(i * 5);
    p.latitude = {49, 10.0 + i * 1e-5, 'N'};
    p.longitude = {16, 35.0, 'E'};
    track.add(p);
  }
  return track;
}

void BM_FindNear(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  verdanix::TGPSData track = makeTrack(n);
  std::vector<TVerdanixTime> probes;
  // Stepping i by 7919 modulo n spreads the 1024 probes over the whole track. Each probe lies 2
  // seconds after a point, well inside the 60-second window.
  for (int i = 0; i < 1024; ++i) probes.push_back(timeAt(static_cast<int>((i * 7919LL) % n) * 5 + 2));
  size_t k = 0, found = 0;
  for (auto _ : state) {
    // k & 1023 cycles through the probes. The found count keeps the searches from being optimised
    // away.
    found += track.findNear(probes[k++ & 1023], 60) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.SetComplexityN(n);
}
BENCHMARK(BM_FindNear)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oLogN);

void BM_BuildTrackInOrder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(makeTrack(static_cast<int>(state.range(0))).count());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTrackInOrder)->Arg(100000);

void BM_ReadLoggerLog(benchmark::State& state) {
  // A "EverMoreV1.01" log of one point every second; the second argument 1 writes it in
  // reverse time order.
  const int n = static_cast<int>(state.range(0));
  const bool reversed = state.range(1) != 0;
  // A 16-byte header holding the 13 identifier characters followed by three zero bytes. One
  // 16-byte record per point comes after it.
  std::vector<unsigned char> file(16, 0);
  const char id[] = "EverMoreV1.01";
  std::copy(id, id + 13, file.begin());
  for (int i = 0; i < n; ++i) {
    vx::TDateTimeFields f = vx::fromSeconds(vx::toSeconds({2020, 1, 1, 0, 0, 0}) + (reversed ? n - i : i));
    // The time is packed into one word: year minus 2000 from bit 26, then month at 22, day 17,
    // hour 12, minute 6 and second 0. It is written low byte first into bytes 0-3 of the record.
    uint32_t w = uint32_t(f.year - 2000) << 26 | uint32_t(f.month) << 22 | uint32_t(f.day) << 17 |
                 uint32_t(f.hour) << 12 | uint32_t(f.minute) << 6 | uint32_t(f.second);
    unsigned char r[16] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                           static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24),
                           0, 0, 35, 16, 0, 0, 10, 49};
    file.insert(file.end(), r, r + 16);
  }
  for (auto _ : state) {
    // Each iteration uses a fresh stream, so loadFile reads from the start; copying the file into
    // the stream is part of the measured time.
    kw::TMStream s(0);
    s.write(file.data(), static_cast<int>(file.size()));
    verdanix::TGPSData track;
    benchmark::DoNotOptimize(track.loadFile(&s));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReadLoggerLog)->Args({100000, 0})->Args({100000, 1});

}  // namespace
