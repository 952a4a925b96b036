// Loading a 10 MB GPX-like document (100,000 track points) into the program's XML tree,
// side by side with pugixml parsing the same bytes. Reports the time ratio and the heap the
// tree takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "kwStream.h"
#include "kwXml.h"

// Heap bytes in use (small blocks and mapped large ones), for the tree's memory figure.
long long heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

namespace {

const std::string& gpxDocument() {
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<gpx version=\"1.1\" creator=\"bench\"><trk><name>bench</name><trkseg>\n";
    char line[256];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(line, sizeof line,
                    "<trkpt lat=\"%.9f\" lon=\"%.9f\">\n  <ele>%.3f</ele>\n"
                    "  <time>2010-08-06T%02d:%02d:%02dZ</time>\n</trkpt>\n",
                    45.7 + i * 1e-6, 14.3 + i * 1e-6, 500.0 + (i % 1000) * 0.1, (i / 3600) % 24,
                    (i / 60) % 60, i % 60);
      d += line;
    }
    return d + "</trkseg></trk></gpx>\n";
  }();
  return doc;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_XmlTreeVersusPugixml(benchmark::State& state) {
  const std::string& doc = gpxDocument();
  double ours = 0, theirs = 0;
  long long treeBytes = 0;
  for (auto _ : state) {
    // Only the parsing is timed; both documents are freed outside the clock.
    auto tree = std::make_unique<kw::TXmlTree>();
    auto pugiDoc = std::make_unique<pugi::xml_document>();
    kw::TMStream s(static_cast<void*>(const_cast<char*>(doc.data())), static_cast<int>(doc.size()), 0);
    long long before = heapInUse();
    auto t0 = std::chrono::steady_clock::now();
    tree->load(&s);
    auto t1 = std::chrono::steady_clock::now();
    treeBytes = heapInUse() - before;
    pugi::xml_parse_result r = pugiDoc->load_buffer(doc.data(), doc.size());
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tree->count());
    benchmark::DoNotOptimize(r.status);
    ours += seconds(t1 - t0);
    theirs += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["pugixml_ms"] = 1000.0 * theirs / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000.0 * ours / static_cast<double>(state.iterations());
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["tree_MB"] = static_cast<double>(treeBytes) / (1024.0 * 1024.0);
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}
BENCHMARK(BM_XmlTreeVersusPugixml)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
