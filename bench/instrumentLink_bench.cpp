// The instrument link at the line's pace: a 64 KiB download and a 64 KiB firmware upload from
// the simulated instrument, which keeps the rate of a 57600-baud line (10 bits a byte) both
// ways: its replies go out at that rate, and what the program sends is taken in only when it
// would have crossed the line. Reported against the line's limit for the protocol, in which
// one side talks at a time: a memory block costs its command, 257 reply bytes and "OK"; a
// firmware page "PW", 258 bytes and the status. The download's own costs are inside the figure:
// block lengths that differ from request to request (going round 256 down to 225 bytes)
// and the probes that keep the reading in step. A noisy line (bursts that garble what the
// instrument sends) is reported against the clean line's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "records/kwRecords.h"
#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "vxsim.h"

namespace {
constexpr int kBaud = 57600;
constexpr double kBytesPerSecond = kBaud / 10.0;
constexpr int kImage = 65535;  // 4369 measurements of 15 bytes, just under the 64 KiB memory

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The line's time of a download in the instrument's protocol as it stands: 256-byte blocks,
// each its command (with its zero byte), data, checksum and "OK".
double protocolLimit() {
  double lineBytes = 0;
  for (int a = 0; a < kImage; a += 256) {
    int e = std::min(a + 256, kImage);
    lineBytes += std::snprintf(nullptr, 0, "MR%d:%d", a, e) + 1 + (e - a) + 1 + 2;
  }
  return kImage / (lineBytes / kBytesPerSecond);
}

// A simulated instrument with the 64 KiB image on a paced line, delivered straight or through
// a USB adapter whose latency timer is `adapterMs` (-1: none), on a line with bursts of noise
// of `burstMs` every `periodMs` (0: a clean line).
struct PacedInstrument {
  vxsim::Simulator sim;
  vxsim::Bytes image = vxsim::demoImage(kImage / 15);
  verdanix::TSerial port;
  bool open(int adapterMs, int periodMs = 0, int burstMs = 0) {
    vxsim::Options options;
    options.image = image;
    options.memSize = 65536;
    options.pace = true;
    options.adapterLatencyMs = adapterMs;
    options.noisePeriodMs = periodMs;
    options.noiseBurstMs = burstMs;
    std::string path = sim.start(options);
    return port.open(path, "baud=57600 parity=N data=8 stop=1");
  }
};

// What one download cost on the line: block requests ("MR") and probes ("WH", "VE").
struct Traffic {
  int requests = 0, probes = 0;
};

Traffic trafficSince(const vxsim::Simulator& sim, std::size_t from) {
  Traffic t;
  const auto commands = sim.commands();
  for (std::size_t i = from; i < commands.size(); ++i) {
    const std::string name = commands[i].substr(0, 2);
    if (name == "MR") ++t.requests;
    if (name == "WH" || name == "VE") ++t.probes;
  }
  return t;
}

// One download on `instrument`: its time in seconds and its traffic; false unless the record
// holds exactly the instrument's image.
bool timedDownload(PacedInstrument& instrument, double& secondsTaken, Traffic& traffic) {
  verdanix::TVerdanix device(&instrument.port, "Verdanix-0001", "1.3.1.6");
  const std::size_t from = instrument.sim.commands().size();
  auto start = std::chrono::steady_clock::now();
  verdanix::TVxData* record = device.download(nullptr);
  auto end = std::chrono::steady_clock::now();
  secondsTaken = seconds(start, end);
  traffic = trafficSince(instrument.sim, from);
  const bool exact = record && record->length == int(instrument.image.size()) &&
                     std::memcmp(record->image, instrument.image.data(), instrument.image.size()) == 0;
  if (record) record->release();
  return exact;
}

void runDownload(benchmark::State& state, int adapterMs) {
  PacedInstrument instrument;
  if (!instrument.open(adapterMs)) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  verdanix::TVerdanix device(&instrument.port, "Verdanix-0001", "1.3.1.6");
  double rate = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    verdanix::TVxData* record = device.download(nullptr);
    auto end = std::chrono::steady_clock::now();
    if (!record || record->length != kImage) {
      state.SkipWithError("download failed");
      return;
    }
    record->release();
    rate = kImage / seconds(start, end);
  }
  double limit = protocolLimit();
  state.counters["payload_Bps"] = rate;
  state.counters["limit_Bps"] = limit;
  state.counters["of_limit_pct"] = 100.0 * rate / limit;
}

// The download on the paced line (goal: at least 95% of the protocol's limit).
void BM_Download64KiB(benchmark::State& state) { runDownload(state, -1); }
BENCHMARK(BM_Download64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Through USB adapters that hand bytes on in 62-byte packets or when their latency timer runs
// out: the default 16 ms, and the 1 ms of the low-latency mode.
void BM_Download64KiBAdapter16ms(benchmark::State& state) { runDownload(state, 16); }
BENCHMARK(BM_Download64KiBAdapter16ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
void BM_Download64KiBAdapter1ms(benchmark::State& state) { runDownload(state, 1); }
BENCHMARK(BM_Download64KiBAdapter1ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// With the erase after the download on: the download, its second reading with other block
// boundaries, the last address asked again and the erase (goal: at most 2.1 times the download).
void BM_DownloadWithErase64KiB(benchmark::State& state) {
  PacedInstrument instrument;
  if (!instrument.open(-1)) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  double plain = 0, erasing = 0;
  for (auto _ : state) {
    verdanix::TVerdanix device(&instrument.port, "Verdanix-0001", "1.3.1.6");
    auto a = std::chrono::steady_clock::now();
    verdanix::TVxData* record = device.download(nullptr);
    auto b = std::chrono::steady_clock::now();
    if (!record) {
      state.SkipWithError("download failed");
      return;
    }
    record->release();
    record = device.download(nullptr);
    bool erased = record && device.verifyMemory(nullptr, record->image, record->length);
    if (erased) {
      device.refresh();
      erased = device.memLast() == record->length && device.memoryErase();
    }
    auto c = std::chrono::steady_clock::now();
    if (record) record->release();
    if (!erased) {
      state.SkipWithError("the erase after the download did not happen");
      return;
    }
    instrument.sim.setImage(instrument.image);
    plain = seconds(a, b);
    erasing = seconds(b, c);
  }
  state.counters["download_s"] = plain;
  state.counters["with_erase_s"] = erasing;
  state.counters["ratio"] = erasing / plain;
}
BENCHMARK(BM_DownloadWithErase64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A noisy line: a 30 ms burst every 400 ms garbles what the instrument sends. The download's
// bytes must still be exact; its time is reported against the clean line's (goal: at most
// twice), with the requests and probes each took.
void BM_Download64KiBNoisyLine(benchmark::State& state) {
  double clean = 0, noisy = 0;
  Traffic cleanTraffic, noisyTraffic;
  long garbled = 0;
  int bursts = 0;
  for (auto _ : state) {
    PacedInstrument quiet, loud;
    if (!quiet.open(-1) || !loud.open(-1, 400, 30)) {
      state.SkipWithError("cannot open the simulator's port");
      return;
    }
    if (!timedDownload(quiet, clean, cleanTraffic)) {
      state.SkipWithError("the download on the clean line is not exact");
      return;
    }
    if (!timedDownload(loud, noisy, noisyTraffic)) {
      state.SkipWithError("the download on the noisy line is not exact");
      return;
    }
    garbled = loud.sim.noiseBytes();
    bursts = loud.sim.noiseBursts();
  }
  state.counters["clean_s"] = clean;
  state.counters["noisy_s"] = noisy;
  state.counters["ratio"] = noisy / clean;
  state.counters["clean_requests"] = cleanTraffic.requests;
  state.counters["clean_probes"] = cleanTraffic.probes;
  state.counters["noisy_requests"] = noisyTraffic.requests;
  state.counters["noisy_probes"] = noisyTraffic.probes;
  state.counters["garbled_bytes"] = double(garbled);
  state.counters["bursts_hit"] = bursts;
}
BENCHMARK(BM_Download64KiBNoisyLine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirmwareUpload64KiB(benchmark::State& state) {
  vxsim::Simulator sim;
  vxsim::Options options;
  options.startInBoot = true;  // the page phase is what is measured; no restart into it
  options.pace = true;
  options.restartQuietMs = 100;
  std::string path = sim.start(options);
  verdanix::TSerial port;
  if (!port.open(path, "baud=57600 parity=N data=8 stop=1")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  verdanix::TVerdanix device(&port, "Verdanix-Boot", "1.3.1.6");
  std::string image(65536, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7 + 1);
  double limit = 0, rate = 0;
  for (auto _ : state) {
    kw::TMStream stream;
    stream.write(image.data(), int(image.size()));
    stream.seek(0, 0);
    // From the first page's status to the last one's: the erase, the commit and the restart
    // into normal mode are not page traffic.
    std::chrono::steady_clock::time_point first, last;
    int pages = 0;
    bool ok = device.uploadFirmware(
        [&](int) {
          last = std::chrono::steady_clock::now();
          if (pages++ == 0) first = last;
        },
        &stream);
    if (!ok || pages < 2) {
      state.SkipWithError("upload failed");
      return;
    }
    double lineSecondsPerPage = (2 + 258 + 2) / kBytesPerSecond;
    limit = 256 / lineSecondsPerPage;
    rate = (pages - 1) * 256 / seconds(first, last);
  }
  state.counters["payload_Bps"] = rate;
  state.counters["limit_Bps"] = limit;
  state.counters["of_limit_pct"] = 100.0 * rate / limit;
}
BENCHMARK(BM_FirmwareUpload64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
