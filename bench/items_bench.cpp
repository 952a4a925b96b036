// Measurements of a large record: the datasets built from the memory image, evaluated and
// written as JSON and as the text export, at 1x, 4x and 16x of 50,000 measurements (the time
// per measurement should stay flat); and the JSON writer beside nlohmann::json serialising
// the same document.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kwStream.h"
#include "items/kwTavoItems.h"
#include "exports/kwTextExport.h"
#include "records/kwVxData.h"
#include "vxCp1252.h"
#include "vxSamples.h"

namespace {

using namespace verdanix;

// Base count of measurements: the arguments 1, 4 and 16 give 50,000, 200,000 and 800,000.
constexpr int kBase = 50000;

// Every measurement: a time, fluorescence, an index, a sensor value, a light source and a
// GPS fix (seven items).
const vxsamples::Bytes& image(int measurements) {
  // Images are cached by measurement count, so each size is built only once per process and both
  // benchmarks share the kBase image. The returned reference stays valid because std::map never
  // moves its elements when others are inserted.
  static std::map<int, vxsamples::Bytes> cache;
  auto it = cache.find(measurements);
  if (it != cache.end()) return it->second;
  vxsamples::ImageWriter w;
  vxsamples::When t{2024, 5, 17, 9, 0, 0};
  for (int i = 0; i < measurements; ++i) {
    // Measurements are 30 seconds apart, computed in long long; for example, i = 2 lands 60
    // seconds after the start time.
    w.time(vxsamples::addSeconds(t, i * 30LL));
    // The modulo terms vary the values without letting them grow. For i = 100 the fluorescence
    // value is 403 and the index value is 1247.
    w.fo16(400 + i % 97, 60).qy16(480, 60, 2300 + i % 311, 62).pri(1200 + i % 53, 1378);
    w.sensor(48, 20.0f + static_cast<float>(i % 100) * 0.1f).light(i % 3, 470, 80, 350.5f);
    w.gps({49.19475 + i * 1e-6, 16.60838});
  }
  return cache.emplace(measurements, w.bytes()).first->second;
}

// Owns every parsed item and dataset. Datasets receive the same item pointers through add.
struct Built {
  std::vector<std::unique_ptr<TTavoItem>> items;
  std::vector<std::unique_ptr<TTavoDataset>> datasets;
};

void build(TVxData& data, Built& b) {
  TVxDataEvent e;
  // Each item is kept in b.items and attached to the most recent dataset. An item that arrives
  // before any time event is kept but belongs to no dataset.
  auto add = [&](TTavoItem* item) {
    b.items.emplace_back(item);
    if (!b.datasets.empty()) b.datasets.back()->add(item);
  };
  // Each time event opens a new dataset, and the items that follow fill it.
  e.onTime = [&](const TVerdanixTime* t) { b.datasets.emplace_back(new TTavoDataset(t, nullptr)); };
  e.onFo = [&](int a, int c) { add(new TFoData(a, c)); };
  e.onQY = [&](int a, int c, int d, int f) { add(new TQyData(a, c, d, f)); };
  e.onPRI = [&](int a, int c) { add(new TPRIData(a, c)); };
  e.onFloat = [&](int id, float v) { add(new TFloatData(id, v)); };
  e.onLight = [&](unsigned char k, unsigned short w, unsigned char p, float i) { add(new TLightData(k, w, p, i)); };
  e.onGPS = [&](const TGPSCoordinate* lon, const TGPSCoordinate* lat) { add(new TGPSdata(lon, lat)); };
  data.parseData(e);
  // Evaluation runs only after the whole image has been parsed, with one sink per dataset.
  for (auto& d : b.datasets) {
    TEvaluateEvent sink(d.get());
    d->evaluate(&sink);
  }
}

// A separator goes between datasets but not before the first one, so an empty list gives just the
// array's begin and end.
std::string exportJson(Built& b) {
  JSON j;
  std::string s = j.beginArray();
  for (size_t i = 0; i < b.datasets.size(); ++i) {
    if (i) s += j.separator();
    s += b.datasets[i]->toJson(j);
  }
  return s + j.endArray();
}

void BM_DatasetsEvaluatedAndWritten(benchmark::State& state) {
  const int n = kBase * static_cast<int>(state.range(0));
  const vxsamples::Bytes& bytes = image(n);
  size_t jsonBytes = 0, textBytes = 0;
  for (auto _ : state) {
    // The image is copied and parsed inside the loop, so parsing and evaluation are timed along
    // with both exports.
    TVxData data(TVxData::copyImage(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    Built b;
    build(data, b);
    std::string text = exportJson(b);
    // Only the size from the last iteration is reported.
    jsonBytes = text.size();
    benchmark::DoNotOptimize(text.data());
    TDataList list;
    for (auto& d : b.datasets) list.push_back(d.get());
    TParameters params;
    // The text export covers every dataset name, with computed values.
    params.computedValues = true;
    for (auto& d : b.datasets) params.items.insert(d->getName());
    kw::TMStream out;
    exportText(out, list, "bench.dat", params);
    textBytes = static_cast<size_t>(out.size());
  }
  state.counters["measurements"] = n;
  // The inverted iteration-invariant rate reports seconds per measurement; for example, 2 s for
  // 50,000 measurements gives 40 µs.
  state.counters["per_measurement"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["json_MB"] = static_cast<double>(jsonBytes) / 1e6;
  state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
}
// One iteration per size, because each one builds, evaluates and writes the whole record.
BENCHMARK(BM_DatasetsEvaluatedAndWritten)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

// Our writer makes the text from the datasets; nlohmann dumps the same document, already
// built as its tree (ordered keys, four blanks of indentation).
void BM_JsonWriterBesideNlohmann(benchmark::State& state) {
  const vxsamples::Bytes& bytes = image(kBase);
  TVxData data(TVxData::copyImage(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  Built b;
  build(data, b);
  // The tree is built once, outside the loop, from our own JSON converted from cp1252 to UTF-8, so
  // both writers render the same content.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(vx::cp1252ToUtf8(exportJson(b)));
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Each iteration is timed by hand in two parts, so both writers run under the same conditions.
    auto t0 = std::chrono::steady_clock::now();
    std::string a = exportJson(b);
    auto t1 = std::chrono::steady_clock::now();
    std::string c = doc.dump(4);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(c.data());
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  // A ratio above 1 means our writer is slower. It falls back to 0 if the nlohmann timing was
  // zero.
  double ratio = theirs > 0 ? ours / theirs : 0;
  // Totals are divided by the iteration count to give average milliseconds per run.
  state.counters["ours_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters["nlohmann_ms"] = theirs * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::printf("JSON writer / nlohmann::json dump for %d measurements: %.2f (goal: at most 2)\n", kBase, ratio);
}
BENCHMARK(BM_JsonWriterBesideNlohmann)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
