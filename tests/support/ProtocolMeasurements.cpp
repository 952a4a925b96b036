/*
 * Gives tests protocol data as the program sees it. useDefaultProtocols loads the shipped protocol
 * list once per process, and ImageDatasets parses a memory image with a TVxDataEvent whose
 * closures build TTavoDataset objects and their items. A time record opens a dataset, a protocol
 * opens a TPData that collects the data blocks after it, and every other record becomes an item of
 * the newest dataset.
 */
#include "ProtocolMeasurements.h"

#include <filesystem>

#include "CapturedLog.h"
#include "formulas/kwFormulaList.h"
#include "records/kwRecords.h"
#include "items/kwTavoItems.h"
#include "records/kwVxData.h"
#include "items/kwZoliData.h"

namespace vxtest {

const std::string& useDefaultProtocols(const std::string& sourceFolder) {
  static TempFolder folder;  // removed when the process ends
  // The lambda runs once, at the first call: the list reads the shipped protocols with the
  // resources folder set and is then pointed at the private folder, so files it writes later land
  // there.
  static bool loaded = [&] {
    std::filesystem::create_directories(folder.file("protocols"));
    auto* list = verdanix::TFormulaList::instance();
    list->setFolder(sourceFolder + "/resources");
    list->load(sourceFolder + "/resources/config/protocols.xml");
    list->setFolder(folder.path());
    return true;
  }();
  (void)loaded;
  return folder.path();
}

ImageDatasets::ImageDatasets(const vxsamples::Bytes& image) {
  using namespace verdanix;
  const int n = static_cast<int>(image.size());
  kw::TRef<TVerdanixRecord16> record(new TVerdanixRecord16(TVxData::copyImage(image.data(), n), n, nullptr));
  TPData* current = nullptr;
  // Items met before the first time record have no dataset to join and are deleted at once.
  auto add = [&](TTavoItem* item) {
    if (datasets.empty()) {
      delete item;
      return;
    }
    datasets.back()->add(item);
  };
  auto now = [&] { return datasets.empty() ? TVerdanixTime{} : datasets.back()->time; };
  TVxDataEvent e;
  // A new time record ends the previous protocol, so data blocks after it go nowhere until the
  // next protocol record.
  e.onTime = [&](const TVerdanixTime* t) {
    datasets.push_back(new TTavoDataset(t, nullptr));
    current = nullptr;
  };
  e.onMeasure = [&](TProtocol* p) {
    current = new TPData(p);
    add(current);
    // With no dataset, `add` has just deleted the TPData, so `current` is reset before any data
    // block could reach it.
    if (datasets.empty()) current = nullptr;
  };
  e.onData = [&](int id, const unsigned char* bytes, int count) {
    if (current) current->addData(id, bytes, count);
  };
  e.onFo = [&](int a, int b) { add(new TFoData(a, b)); };
  e.onFt = [&](int a, int b) { add(new TFtData(a, b)); };
  e.onQY = [&](int a, int b, int c, int d) { add(new TQyData(a, b, c, d)); };
  e.onPRI = [&](int a, int b) { add(new TPRIData(a, b)); };
  e.onNDVI = [&](int a, int b) { add(new TNDVIData(a, b)); };
  e.on4LED = [&](int a, int b, int c, int d) { add(new T4LedData(a, b, c, d)); };
  e.onOD = [&](int id, int a, int b, int c) { add(new TODData(id, a, b, c)); };
  e.onN = [&](int key, float ndgi) { add(new TNData(key, ndgi, nullptr)); };
  e.onFloat = [&](int id, float v) { add(new TFloatData(id, v)); };
  // Ids 64 and 66 are built without a reference (64 also drops b1 and b2); any other id takes the
  // PAR reference of the record 16 at the newest dataset's time, or at a default TVerdanixTime
  // when none exists yet.
  e.onPAR = [&](int id, int b1, int b2, int v) {
    if (id == 64) add(new TPARData(0, 0, v));
    else if (id == 66) add(new TPAR2Data(b1, b2, v));
    else add(new TPAR2Data(b1, b2, v, record->references().parReference(now())));
  };
  e.onZOLI = [&](int id, int b1, int b2, int b3, int v) {
    if (id == 22) add(new TZOLIData(b1, b2, b3, v));
    else add(new TZOLIData(b1, b2, b3, v, record->references().zoliReference(now(), b3)));
  };
  e.onRZI = [&](int r, int a, int b, int c) { add(new TRZIData(r, a, b, c)); };
  e.onGPS = [&](const TGPSCoordinate* lon, const TGPSCoordinate* lat) { add(new TGPSdata(lon, lat)); };
  e.onLight = [&](unsigned char k, unsigned short w, unsigned char p, float i) { add(new TLightData(k, w, p, i)); };
  record->parseData(e);
}

ImageDatasets::~ImageDatasets() {
  for (auto* d : datasets) {
    for (auto* item : d->items) delete item;
    delete d;
  }
}

// Only items that are TPData pass the dynamic_cast, in dataset order and item order within each.
std::vector<verdanix::TPData*> ImageDatasets::measurements() const {
  std::vector<verdanix::TPData*> out;
  for (auto* d : datasets)
    for (auto* item : d->items)
      if (auto* p = dynamic_cast<verdanix::TPData*>(item)) out.push_back(p);
  return out;
}

}  // namespace vxtest
