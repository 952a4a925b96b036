// Parsing memory images of 4, 16 and 64 MiB (about 250,000 measurements per 4 MiB; the cost
// per measurement must stay flat), and saving and loading a record of the 4 MiB image.
#include <benchmark/benchmark.h>

#include <cstring>

#include "records/kwRecords.h"
#include "vxSamples.h"

namespace {

// About 16.8 bytes per measurement: time, Fo and Ft, every fifth with a QY reading.
struct BigImage {
  vxsamples::Bytes bytes;
  // Summed over all copies of the block, so it is the number of copies times the measurements per
  // block.
  int measurements = 0;
};

// Writes one block of at least 1 MiB (the loop stops at the first measurement that reaches it),
// then repeats the whole block until targetBytes is reached, so the image is a whole number of
// blocks and passes targetBytes by less than one block.
BigImage makeImage(size_t targetBytes) {
  vxsamples::ImageWriter w;
  vxsamples::When t{2024, 5, 17, 6, 0, 0};
  int i = 0;
  while (w.bytes().size() < 1u << 20) {
    w.time(t).fo16(480 + i % 50, 60).ft16(1700, 61);
    // i starts at 0, so measurements 0, 5, 10 and on carry the QY reading.
    if (i % 5 == 0) w.qy16(478, 60, 2390, 62);
    t = vxsamples::addSeconds(t, 7);
    ++i;
  }
  BigImage img;
  while (img.bytes.size() < targetBytes) {
    img.bytes.insert(img.bytes.end(), w.bytes().begin(), w.bytes().end());
    img.measurements += w.measurements();
  }
  return img;
}

void BM_ParseImage(benchmark::State& state) {
  // The arguments 1, 4 and 16 give images of 4, 16 and 64 MiB.
  BigImage img = makeImage((4u << 20) * static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(img.bytes.size());
  kw::TRef<verdanix::TVxData> data(new verdanix::TVxData(verdanix::TVxData::copyImage(img.bytes.data(), n), n));
  long values = 0;
  verdanix::TVxDataEvent e;
  // The callbacks fold every value into one sum, read by DoNotOptimize after the loop, so the
  // parse's results are used.
  e.onTime = [&](const TVerdanixTime* t) { values += t->word0; };
  e.onFo = e.onFt = [&](int a, int b) { values += a - b; };
  e.onQY = [&](int a, int b, int c, int d) { values += a + b + c + d; };
  for (auto _ : state) data->parseData(e);
  benchmark::DoNotOptimize(values);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["measurements"] = img.measurements;
  // Seconds per measurement (shown with an SI prefix, e.g. 20n).
  state.counters["per_measurement"] = benchmark::Counter(
      static_cast<double>(img.measurements) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseImage)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Each call builds its own 4 MiB image and record, outside the timed loops.
kw::TRef<verdanix::TVerdanixRecord16> makeRecord() {
  BigImage img = makeImage(4u << 20);
  const int n = static_cast<int>(img.bytes.size());
  return kw::TRef<verdanix::TVerdanixRecord16>(
      new verdanix::TVerdanixRecord16(verdanix::TVxData::copyImage(img.bytes.data(), n), n, nullptr));
}

void BM_SaveRecord(benchmark::State& state) {
  auto record = makeRecord();
  for (auto _ : state) {
    // A fresh empty stream each round, so every round writes the class name and the body from the
    // start, in the layout BM_LoadRecord reads back.
    kw::TMStream out(0);
    kw::writeClassName(&out, record.get());
    record->save(&out);
    benchmark::DoNotOptimize(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * record->length);
}
BENCHMARK(BM_SaveRecord)->Unit(benchmark::kMillisecond);

void BM_LoadRecord(benchmark::State& state) {
  // The static's initialiser runs once per process, so the factory and the record classes are
  // registered before the first loadObject however often this benchmark runs.
  static bool registered = [] {
    kw::initFactory();
    verdanix::registerRecordClasses();
    return true;
  }();
  (void)registered;
  auto record = makeRecord();
  kw::TMStream file(0);
  kw::writeClassName(&file, record.get());
  record->save(&file);
  for (auto _ : state) {
    // Rewinds to the class name, so each round loads the same saved record; the loaded object is
    // released at the end of each round.
    file.seek(0, 0);
    kw::TRef<kw::TBase> loaded(kw::TStream::loadObject(&file));
    benchmark::DoNotOptimize(loaded.get());
  }
  // Counts the whole stream, class name included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}
BENCHMARK(BM_LoadRecord)->Unit(benchmark::kMillisecond);

}  // namespace
