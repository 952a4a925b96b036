#include "ProtocolMeasurements.h"

#include <filesystem>

#include "CapturedLog.h"
#include "kwFormulaList.h"
#include "kwVxData.h"

namespace vxtest {

const std::string& useDefaultProtocols(const std::string& sourceFolder) {
  static TempFolder folder;  // removed when the process ends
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

ProtocolDatasets::ProtocolDatasets(const vxsamples::Bytes& image) {
  kw::TRef<verdanix::TVxData> record(new verdanix::TVxData(
      verdanix::TVxData::copyImage(image.data(), static_cast<int>(image.size())), static_cast<int>(image.size())));
  verdanix::TPData* current = nullptr;
  verdanix::TVxDataEvent event;
  event.onTime = [&](const TVerdanixTime* t) {
    datasets.push_back(new verdanix::TTavoDataset(t, nullptr));
    current = nullptr;
  };
  event.onMeasure = [&](verdanix::TProtocol* p) {
    if (datasets.empty()) return;
    current = new verdanix::TPData(p);
    datasets.back()->add(current);
  };
  event.onData = [&](int id, const unsigned char* bytes, int n) {
    if (current) current->addData(id, bytes, n);
  };
  record->parseData(event);
}

ProtocolDatasets::~ProtocolDatasets() {
  for (auto* d : datasets) {
    for (auto* item : d->items) delete item;
    delete d;
  }
}

std::vector<verdanix::TPData*> ProtocolDatasets::measurements() const {
  std::vector<verdanix::TPData*> out;
  for (auto* d : datasets)
    for (auto* item : d->items)
      if (auto* p = dynamic_cast<verdanix::TPData*>(item)) out.push_back(p);
  return out;
}

}  // namespace vxtest
