// Opening a data file of 10,000, 40,000 and 160,000 measurements into a record view: load, parse,
// evaluate, the grid's model and the charts (every fiftieth measurement is a protocol curve),
// then one paint of the visible grid. Time and memory per measurement must stay flat; the
// close of the view is reported on its own (close_s).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <QPixmap>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CapturedLog.h"
#include "ProtocolMeasurements.h"
#include "kwBase.h"
#include "kwRecords.h"
#include "kwStream.h"
#include "vxSamples.h"
#include "wqData.h"
#include "wqVerdanixForm16.h"

namespace {

vxsamples::Bytes makeImage(int measurements) {
  vxsamples::ImageWriter w;
  vxsamples::When t{2024, 5, 17, 6, 0, 0};
  for (int i = 0; i < measurements; ++i) {
    w.time(t);
    if (i % 50 == 49)
      vxsamples::protocolMeasurement(w, "OJIP", vxsamples::ojipProgram(), 8, i);
    else if (i % 3 == 0)
      w.fo16(480 + i % 50, 60).ft16(1700, 61);
    else if (i % 3 == 1)
      w.qy16(478, 60, 2390, 62);
    else
      w.pri(1204, 1378).ndvi(2950, 610);
    t = vxsamples::addSeconds(t, 7);
  }
  return w.bytes();
}

// Peak resident memory since the last reset, in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void BM_OpenRecordView(benchmark::State& state) {
  static bool registered = [] {
    kw::initFactory();
    verdanix::registerRecordClasses();
    return true;
  }();
  (void)registered;
  vxtest::CapturedLog log;  // the parses log every measurement
  const int measurements = 10000 * static_cast<int>(state.range(0));
  const vxsamples::Bytes image = makeImage(measurements);
  const int n = static_cast<int>(image.size());
  vxtest::TempFolder folder;
  const std::string path = folder.file("record.dat");
  {
    kw::TRef<verdanix::TVerdanixRecord16> record(new verdanix::TVerdanixRecord16(
        verdanix::TVxData::copyImage(image.data(), n), n, nullptr));
    record->saveTo(path);
  }
  long peak = 0;
  double closeSeconds = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = peakKiB();
    kw::TFStream file(path, "rb");
    kw::TRef<kw::TBase> loaded(kw::TStream::loadObject(&file));
    file.close();
    auto* record = dynamic_cast<verdanix::TVxData*>(loaded.get());
    if (!record) {
      state.SkipWithError("the data file holds no record");
      break;
    }
    auto* view = new TVerdanixForm16(nullptr, TData::NormalizeRecord(record));
    view->resize(1200, 600);
    QPixmap shot = view->grab();
    benchmark::DoNotOptimize(shot);
    peak = std::max(peak, peakKiB() - before);
    // Closing is timed apart: the chart component takes out its curves one at a time, and
    // each removal walks the curves left on that chart.
    state.PauseTiming();
    const auto closing = std::chrono::steady_clock::now();
    delete view;
    closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    state.ResumeTiming();
  }
  state.counters["close_s"] = closeSeconds;
  state.counters["measurements"] = measurements;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_KiB_per_measurement"] = static_cast<double>(peak) / measurements;
  state.SetItemsProcessed(state.iterations() * measurements);
}
BENCHMARK(BM_OpenRecordView)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
