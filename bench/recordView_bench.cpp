// Opening a data file of 4,369 (one full 64 KiB memory), 10,000, 40,000 and 160,000
// measurements into a record view, every fiftieth measurement a protocol curve, with the log
// on as shipped. Each size runs in a fresh process, so each open is the first one after the
// program starts. Reported per size:
//   first_paint_s  load, parse, evaluate, grid and charts, until the event loop has painted
//                  the shown view
//   chart_page_s   showing the chart page of all curves until it is painted (its legend is
//                  made then)
//   close_s        closing the view (its page in a shown window, as the main window has it)
//   peak_RSS_MiB   the process's peak resident memory
// (the *_cpu_s figures give the main thread's processor time of the same steps)
// Goals: first paint <= 0.1 s for one full memory and <= 1 s at 160,000; a chart page of
// 3,200 curves <= 0.5 s; close <= 0.1 s at any size; 16x the measurements <= 17x the time
// (first_paint_per_measurement_us stays flat); peak RSS at 160,000 <= 400 MB.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <QTabWidget>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <ctime>


#include "CapturedLog.h"
#include "freshProcess.h"
#include "ProtocolMeasurements.h"
#include "core/kwBase.h"
#include "records/kwRecords.h"
#include "core/kwStream.h"
#include "vxSamples.h"
#include "frGraf.h"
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

// Peak resident memory of the process, in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The main thread's processor time, in seconds: beside the wall time, as other work on the
// machine stretches the latter.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Notes the first paint of a widget.
class PaintWatch : public QObject {
public:
  explicit PaintWatch(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
  ~PaintWatch() override {
    if (widget_) widget_->removeEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
  bool painted = false;

private:
  QPointer<QWidget> widget_;
};

struct Figures {
  double firstPaint = -1, chartPage = -1, close = -1, peakMiB = -1;
  double firstPaintCpu = -1, chartPageCpu = -1, closeCpu = -1;
  int curves = 0;
};

// One open, show and close in this process (a child of the benchmark).
Figures openShowClose(int measurements) {
  static int argc = 1;
  static char name[] = "recordView_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  kw::initFactory();
  verdanix::registerRecordClasses();
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::CapturedLog log;  // the log on, into a file, as the program keeps it

  const vxsamples::Bytes image = makeImage(measurements);
  const int n = static_cast<int>(image.size());
  vxtest::TempFolder folder;
  const std::string path = folder.file("record.dat");
  {
    kw::TRef<verdanix::TVerdanixRecord16> record(new verdanix::TVerdanixRecord16(
        verdanix::TVxData::copyImage(image.data(), n), n, nullptr));
    record->saveTo(path);
  }

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  window.resize(1200, 600);
  window.show();
  QApplication::processEvents();

  Figures f;
  const auto opening = std::chrono::steady_clock::now();
  double cpu = cpuNow();
  kw::TFStream file(path, "rb");
  kw::TRef<kw::TBase> loaded(kw::TStream::loadObject(&file));
  file.close();
  auto* record = dynamic_cast<verdanix::TVxData*>(loaded.get());
  if (!record) return f;
  auto* view = new TVerdanixForm16(nullptr, TData::NormalizeRecord(record));
  // The view is placed as the main window places it: a page inside a shown window.
  view->setParent(&window);
  view->setWindowFlags(Qt::Widget);
  layout->addWidget(view);
  PaintWatch grid(view->Grid->viewport());
  view->show();
  QApplication::processEvents();  // the window's first paint, as the event loop makes it
  if (!grid.painted) {
    QPixmap shot = view->grab();
    benchmark::DoNotOptimize(shot);
  }
  f.firstPaint = since(opening);
  f.firstPaintCpu = cpuNow() - cpu;

  auto page = view->graphPages().find("OJIP");
  if (page != view->graphPages().end()) {
    f.curves = page->second.frame->legendCount();
    const auto showing = std::chrono::steady_clock::now();
    cpu = cpuNow();
    PaintWatch chart(page->second.frame->Chart1->viewport());
    view->PageControl1->setCurrentWidget(page->second.sheet);
    QApplication::processEvents();
    if (!chart.painted) {
      QPixmap shot = page->second.sheet->grab();
      benchmark::DoNotOptimize(shot);
    }
    f.chartPage = since(showing);
    f.chartPageCpu = cpuNow() - cpu;
  }

  const auto closing = std::chrono::steady_clock::now();
  cpu = cpuNow();
  delete view;
  f.close = since(closing);
  f.closeCpu = cpuNow() - cpu;
  loaded.reset();
  f.peakMiB = static_cast<double>(peakKiB()) / 1024.0;
  return f;
}

void BM_OpenRecordView(benchmark::State& state) {
  const int measurements = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    if (!vxbench::inFreshProcess(f, [measurements] { return openShowClose(measurements); }) ||
        f.firstPaint < 0) {
      state.SkipWithError("the measuring process failed");
      break;
    }
    state.SetIterationTime(f.firstPaint);
  }
  state.counters["measurements"] = measurements;
  state.counters["curves"] = f.curves;
  state.counters["first_paint_s"] = f.firstPaint;
  state.counters["first_paint_per_measurement_us"] = 1e6 * f.firstPaint / measurements;
  state.counters["chart_page_s"] = f.chartPage;
  state.counters["close_s"] = f.close;
  state.counters["first_paint_cpu_s"] = f.firstPaintCpu;
  state.counters["chart_page_cpu_s"] = f.chartPageCpu;
  state.counters["close_cpu_s"] = f.closeCpu;
  state.counters["peak_RSS_MiB"] = f.peakMiB;
}
BENCHMARK(BM_OpenRecordView)
    ->Arg(4369)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
