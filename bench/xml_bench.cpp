// Loading a 10 MB GPX-like document (100,000 track points) into the program's XML tree,
// side by side with pugixml parsing the same bytes: the first load in a fresh process (time
// and the heap the document holds), and repeated parses with warm memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "freshProcess.h"
#include "core/kwStream.h"
#include "core/kwXml.h"

// Heap bytes in use (small blocks and mapped large ones) plus the blocks our XML pools map
// themselves, for the tree's memory figure.
long long heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd + kw::xmlMappedBytes());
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

// One parse of the document in a fresh process, as the program loads a file: the time and
// the heap the parsed document holds.
struct Load {
  double seconds = -1;
  long long bytes = 0;
};

Load loadOnce(bool ours) {
  const std::string& doc = gpxDocument();
  Load l;
  const long long before = heapInUse();
  const auto t0 = std::chrono::steady_clock::now();
  if (ours) {
    auto tree = std::make_unique<kw::TXmlTree>();
    kw::TMStream s(static_cast<void*>(const_cast<char*>(doc.data())), static_cast<int>(doc.size()), 0);
    tree->load(&s);
    l.seconds = seconds(std::chrono::steady_clock::now() - t0);
    l.bytes = heapInUse() - before;
    benchmark::DoNotOptimize(tree->count());
    tree.release();  // the process ends next; freeing is no part of the load
  } else {
    auto pugiDoc = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result r = pugiDoc->load_buffer(doc.data(), doc.size());
    l.seconds = seconds(std::chrono::steady_clock::now() - t0);
    l.bytes = heapInUse() - before;
    benchmark::DoNotOptimize(r.status);
    pugiDoc.release();
  }
  return l;
}

Load inChild(bool ours) {
  gpxDocument();  // made before the fork, outside the measurement
  Load l;
  if (!vxbench::inFreshProcess(l, [ours] { return loadOnce(ours); })) l = Load();
  return l;
}

// The first load of the document in a process, ours and pugixml's each in a process of its
// own: what loading a file costs in the program. Goals: ratio <= 1.5, memory_ratio <= 1.2.
void BM_XmlFirstLoadVersusPugixml(benchmark::State& state) {
  Load ours, theirs;
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    ours = inChild(true);
    theirs = inChild(false);
    if (ours.seconds < 0 || theirs.seconds < 0) {
      state.SkipWithError("a measuring process failed");
      break;
    }
    oursTotal += ours.seconds;
    theirsTotal += theirs.seconds;
    state.SetIterationTime(ours.seconds);
  }
  const double rounds = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["ours_ms"] = 1000.0 * oursTotal / rounds;
  state.counters["pugixml_ms"] = 1000.0 * theirsTotal / rounds;
  state.counters["ratio"] = theirsTotal > 0 ? oursTotal / theirsTotal : 0;
  state.counters["tree_MB"] = static_cast<double>(ours.bytes) / (1024.0 * 1024.0);
  state.counters["pugixml_MB"] = static_cast<double>(theirs.bytes) / (1024.0 * 1024.0);
  state.counters["memory_ratio"] =
      theirs.bytes > 0 ? static_cast<double>(ours.bytes) / static_cast<double>(theirs.bytes) : 0;
}
BENCHMARK(BM_XmlFirstLoadVersusPugixml)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Parsing the same document again and again with the freed memory kept by the process, so
// neither parser pays for fresh pages: the parsing work alone.
void BM_XmlRepeatedParseVersusPugixml(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  const std::string& doc = gpxDocument();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Only the parsing is timed; both documents are freed outside the clock.
    auto tree = std::make_unique<kw::TXmlTree>();
    auto pugiDoc = std::make_unique<pugi::xml_document>();
    kw::TMStream s(static_cast<void*>(const_cast<char*>(doc.data())), static_cast<int>(doc.size()), 0);
    auto t0 = std::chrono::steady_clock::now();
    tree->load(&s);
    auto t1 = std::chrono::steady_clock::now();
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
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}
BENCHMARK(BM_XmlRepeatedParseVersusPugixml)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
