// Arbitrary bytes as a memory image, all the way to the exports: the newest record class is
// built from them, every record becomes an item of its measurement's dataset (as the record
// view builds them), the datasets are evaluated, drawn, written as JSON and as the text
// export. Any input must end normally or in a kw::Exception, never a crash or a hang, and the
// JSON text must always parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formulas/kwFormulaList.h"
#include "items/kwPData.h"
#include "records/kwRecords.h"
#include "items/kwTavoItems.h"
#include "items/kwTavoRefs.h"
#include "exports/kwTextExport.h"
#include "items/kwZoliData.h"
#include "vxCanvas.h"
#include "vxCp1252.h"

using namespace verdanix;

namespace {

// A canvas that measures every text as 6 x 12 pixels per byte and draws nothing.
class NullCanvas : public kw::TCanvas {
public:
  void setFontSize(int size) override { size_ = size; }
  int fontSize() const override { return size_; }
  void setFontColor(kw::TColor) override {}
  kw::TColor fontColor() const override { return kw::clBlack; }
  kw::TSize textExtent(const std::string& text) override { return {static_cast<int>(text.size()) * 6, 12}; }
  void textRect(const kw::TRect&, int, int, const std::string& text) override { drawn += text.size(); }
  void setBrushColor(kw::TColor c) override { brush_ = c; }
  kw::TColor brushColor() const override { return brush_; }
  void fillRect(const kw::TRect&) override {}
  void frameRect(const kw::TRect&) override {}
  void drawFocusRect(const kw::TRect&) override {}
  void setPenColor(kw::TColor) override {}
  kw::TColor penColor() const override { return kw::clBlack; }
  void moveTo(int, int) override {}
  void lineTo(int, int) override {}
  size_t drawn = 0;

private:
  int size_ = 8;
  kw::TColor brush_ = kw::clWhite;
};

// Two known protocols so that formulas run over fuzzed curves: a quantum-yield step and a
// short DMA curve.
void addProtocol(TFormulaList* list, const std::vector<unsigned char>& program, const char* formulas) {
  list->protocols.push_back(new TProtocol("P", program.data(), static_cast<int>(program.size())));
  auto* tree = new kw::TXmlTree();
  tree->loadText(std::string("<NUMERIX><P type=\"none\">") + formulas + "</P></NUMERIX>");
  list->formulaTrees.push_back(tree);
}

bool setUp() {
  char pattern[] = "/tmp/vxfuzz-XXXXXX";
  if (mkdtemp(pattern)) {
    setenv("VERDANIX_TEMP", pattern, 1);
    std::filesystem::create_directories(std::string(pattern) + "/protocols");
    TFormulaList::instance()->setFolder(pattern);  // unknown programs are written here
  }
  installDatasetReferenceLists();
  addProtocol(TFormulaList::instance(), {19, 0, 10, 12, 3, 232, 100, 10, 0, 10, 255, 10, 5, 0, 0},
              "<FORMULA var=\"Ft\" term=\"F{100 ms}\"/><FORMULA var=\"Fm\" term=\"F{900 ms}\"/>"
              "<FORMULA var=\"QY\" term=\"(Fm - Ft)/Fm\" accuracy=\"3\"/>");
  addProtocol(TFormulaList::instance(), {21, 1, 0, 0, 10, 0, 8, 0, 0, 13, 1, 0, 0, 100, 0, 4, 0, 0},
              "<FORMULA var=\"Fo\" term=\"F{20 us}\"/><FORMULA var=\"tFm\" term=\"max(F)\"/>"
              "<FORMULA var=\"Fm\" term=\"F{(max(F))}\"/><FORMULA var=\"Area\" term=\"integral(F, 0, 1 s)\"/>"
              "<FORMULA var=\"Fv/Fm\" term=\"(Fm - Fo)/Fm\" accuracy=\"3\"/>");
  return true;
}

// The datasets of an image as the record view builds them; owns datasets and items.
struct Document {
  ~Document() {
    for (auto* d : datasets) {
      for (auto* item : d->items) delete item;
      delete d;
    }
  }
  TDataList datasets;
};

void build(TVerdanixRecord16* record, Document& doc) {
  TPData* protocol = nullptr;
  int index = 0;
  auto add = [&](TTavoItem* item) {
    if (doc.datasets.empty()) {
      delete item;
      return;
    }
    doc.datasets.back()->add(item);
  };
  auto now = [&] { return doc.datasets.back()->time; };
  TVxDataEvent e;
  e.onTime = [&](const TVerdanixTime* t) {
    doc.datasets.push_back(new TTavoDataset(t, new TDescription(record, index++)));
    protocol = nullptr;
  };
  e.onFo = [&](int a, int b) { add(new TFoData(a, b)); };
  e.onFt = [&](int a, int b) { add(new TFtData(a, b)); };
  e.onQY = [&](int a, int b, int c, int d) { add(new TQyData(a, b, c, d)); };
  e.onMeasure = [&](TProtocol* p) {
    if (doc.datasets.empty()) return;
    protocol = new TPData(p);
    add(protocol);
  };
  e.onData = [&](int id, const unsigned char* b, int n) {
    if (protocol) protocol->addData(id, b, n);
  };
  e.onPRI = [&](int a, int b) { add(new TPRIData(a, b)); };
  e.onNDVI = [&](int a, int b) { add(new TNDVIData(a, b)); };
  e.on4LED = [&](int a, int b, int c, int d) { add(new T4LedData(a, b, c, d)); };
  e.onOD = [&](int id, int a, int b, int c) { add(new TODData(id, a, b, c)); };
  e.onN = [&](int key, float ndgi) { add(new TNData(key, ndgi, record->nTable())); };
  e.onFloat = [&](int id, float v) { add(new TFloatData(id, v)); };
  // A measurement at a time that is no calendar date gets no reference: the item is left out.
  e.onPAR = [&](int id, int b1, int b2, int v) {
    if (doc.datasets.empty()) return;
    if (id == 64) add(new TPARData(0, 0, v));
    else if (id == 66) add(new TPAR2Data(b1, b2, v));
    else try {
      add(new TPAR2Data(b1, b2, v, record->references().parReference(now())));
    } catch (const kw::Exception&) {
    }
  };
  e.onZOLI = [&](int id, int b1, int b2, int b3, int v) {
    if (doc.datasets.empty()) return;
    if (id == 22) add(new TZOLIData(b1, b2, b3, v));
    else try {
      add(new TZOLIData(b1, b2, b3, v, record->references().zoliReference(now(), b3)));
    } catch (const kw::Exception&) {
    }
  };
  e.onRZI = [&](int r, int a, int b, int c) { add(new TRZIData(r, a, b, c)); };
  e.onGPS = [&](const TGPSCoordinate* lon, const TGPSCoordinate* lat) { add(new TGPSdata(lon, lat)); };
  e.onLight = [&](unsigned char k, unsigned short w, unsigned char p, float i) { add(new TLightData(k, w, p, i)); };
  record->parseData(e);
}

volatile size_t sink = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size > (1u << 16)) return 0;
  const int n = static_cast<int>(size);
  Document doc;
  kw::TRef<TVerdanixRecord16> record;
  try {
    record.reset(new TVerdanixRecord16(TVxData::copyImage(data, n), n, nullptr));
    build(record.get(), doc);
  } catch (const kw::Exception&) {
    return 0;  // an image that does not parse
  }

  // Each measurement on its own: one that fails leaves the others alone.
  NullCanvas canvas;
  TParameters params;
  params.computedValues = true;
  JSON json;
  std::string text = json.beginArray();
  bool first = true;
  for (TTavoDataset* d : doc.datasets) {
    if (d->isEmpty()) continue;
    try {
      TEvaluateEvent event(d);
      event.onValue = [](TTavoDataset*, const std::string& name, float) { sink = sink + name.size(); };
      d->evaluate(&event);
    } catch (const kw::Exception&) {
    }
    try {
      d->draw(&canvas, kw::TRect{0, 0, 120, 300});
    } catch (const kw::Exception&) {
    }
    JSON saved = json;
    try {
      std::string object = d->toJson(json);
      if (!first) text += json.separator();
      text += object;
      first = false;
      params.items.insert(d->getName());
    } catch (const kw::Exception&) {
      json = saved;
    }
  }
  text += json.endArray();

  nlohmann::json parsed = nlohmann::json::parse(vx::cp1252ToUtf8(text), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    std::fprintf(stderr, "invalid JSON export:\n%s\n", text.c_str());
    std::abort();
  }

  kw::TMStream stream;
  exportText(stream, doc.datasets, "Untitled - 1", params);
  sink = sink + static_cast<size_t>(stream.size()) + canvas.drawn + parsed.size();
  return 0;
}
