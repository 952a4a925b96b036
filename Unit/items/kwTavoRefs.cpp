#include "items/kwTavoRefs.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/kwUtils.h"
#include "items/kwZoliData.h"

namespace verdanix {

namespace {

void destroy(TTavoDataset* dataset) {
  for (TTavoItem* item : dataset->items) delete item;
  dataset->items.clear();
  delete dataset;
}

// Seconds since 2000 of a reference kept in a list (checked when it was added).
int secondsOf(const TTavoDataset* dataset) { return secondsSince2000(dataset->time); }

// A dataset is kept only with a calendar time; otherwise it is logged and deleted.
bool hasCalendarTime(TTavoDataset* dataset, const char* list) {
  try {
    secondsSince2000(dataset->time);
    return true;
  } catch (const kw::Exception& e) {
    kw::logPrint("%s::add -> reference at %s left out: %s\n", list, formatDeviceTime(dataset->time).c_str(),
                 e.what());
    return false;
  }
}

void sortByTime(TDataList& list) {
  std::vector<std::pair<int, TTavoDataset*>> keyed;
  keyed.reserve(list.size());
  for (TTavoDataset* d : list) keyed.emplace_back(secondsOf(d), d);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
}

// Index of the first reference at or after the time (the list's size when all are earlier).
size_t firstNotEarlier(const TDataList& list, int seconds) {
  size_t k = 0;
  while (k < list.size() && secondsOf(list[k]) < seconds) ++k;
  return k;
}

constexpr float kNoReference = std::numeric_limits<float>::quiet_NaN();

int zoliValue(const TTavoDataset* d) { return d->findItem<TZOLIData>()->value; }
int parValue(const TTavoDataset* d) { return d->findItem<TPAR2Data>()->value; }

}  // namespace

// ---------------------------------------------------------------- ZOLI

TZOLIref::~TZOLIref() {
  for (auto& [angle, list] : lists)
    for (TTavoDataset* d : list) destroy(d);
}

void TZOLIref::add(TTavoDataset* dataset) {
  if (!dataset) return;
  TZOLIData* item = dataset->findItem<TZOLIData>();
  if (!item) {
    kw::logPrint("TZOLIref::add -> a reference without a ZOLI item left out\n");
    destroy(dataset);
    return;
  }
  if (!hasCalendarTime(dataset, "TZOLIref")) {
    destroy(dataset);
    return;
  }
  lists[item->angle].push_back(dataset);
}

void TZOLIref::sort() {
  for (auto& [angle, list] : lists) sortByTime(list);
}

float TZOLIref::reference(const TVerdanixTime& time, int angle) {
  const TDataList& list = lists[angle];
  size_t n = list.size();
  if (n == 0) return 1.0f;
  if (n == 1) return static_cast<float>(zoliValue(list[0]));
  int sq = 0;
  if (!measurementSeconds(time, "TZOLIref", sq)) return kNoReference;
  size_t k = firstNotEarlier(list, sq);
  if (k == 0) return static_cast<float>(zoliValue(list[0]));
  if (k == n) return static_cast<float>(zoliValue(list[n - 1]));
  // list[k - 1] lies before the time and list[k] not, so the two seconds counts differ.
  long long sa = secondsOf(list[k - 1]), sb = secondsOf(list[k]);
  double va = zoliValue(list[k - 1]), vb = zoliValue(list[k]);
  return static_cast<float>(va + (vb - va) * static_cast<double>(sq - sa) / static_cast<double>(sb - sa));
}

// ---------------------------------------------------------------- PAR

TPAR2ref::~TPAR2ref() {
  for (TTavoDataset* d : list) destroy(d);
}

void TPAR2ref::add(TTavoDataset* dataset) {
  if (!dataset) return;
  if (!dataset->findItem<TPAR2Data>()) {
    kw::logPrint("TPAR2ref::add -> a reference without a PAR item left out\n");
    destroy(dataset);
    return;
  }
  if (!hasCalendarTime(dataset, "TPAR2ref")) {
    destroy(dataset);
    return;
  }
  list.push_back(dataset);
}

void TPAR2ref::sort() { sortByTime(list); }

float TPAR2ref::reference(const TVerdanixTime& time) {
  size_t n = list.size();
  if (n == 0) return 1.0f;
  if (n == 1) return static_cast<float>(parValue(list[0]));
  int seconds = 0;
  if (!measurementSeconds(time, "TPAR2ref", seconds)) return kNoReference;
  size_t k = firstNotEarlier(list, seconds);
  if (k == 0) return static_cast<float>(parValue(list[0]));
  if (k == n) return static_cast<float>(parValue(list[n - 1]));
  // The operands are single precision (at present-day dates a float seconds count resolves
  // only multiples of 32 seconds, so two references can fall on one count). The formula runs
  // in double and is rounded once: step by step in single precision a measurement at a
  // reference's own time would not get that reference's value exactly.
  double va = static_cast<float>(parValue(list[k - 1]));
  double vb = static_cast<float>(parValue(list[k]));
  double sa = static_cast<float>(secondsOf(list[k - 1]));
  double sb = static_cast<float>(secondsOf(list[k]));
  double sq = static_cast<float>(seconds);
  if (sb == sa) return static_cast<float>(va);
  return static_cast<float>(va + (vb - va) * (sq - sa) / (sb - sa));
}

// ---------------------------------------------------------------- record 16

void TDatasetReferenceLists::addZOLI(const TVerdanixTime& time, int id, int tid, int angle, int value) {
  auto* dataset = new TTavoDataset(&time, nullptr);
  dataset->add(new TZOLIData(id, tid, angle, value));
  zoli.add(dataset);
}

void TDatasetReferenceLists::addPAR(const TVerdanixTime& time, int id, int tid, int value) {
  auto* dataset = new TTavoDataset(&time, nullptr);
  dataset->add(new TPAR2Data(id, tid, value));
  par.add(dataset);
}

void TDatasetReferenceLists::sort() {
  zoli.sort();
  par.sort();
}

float TDatasetReferenceLists::zoliReference(const TVerdanixTime& time, int angle) {
  return zoli.reference(time, angle);
}

float TDatasetReferenceLists::parReference(const TVerdanixTime& time) { return par.reference(time); }

int TDatasetReferenceLists::zoliCount(int angle) const {
  auto it = zoli.lists.find(angle);
  return it == zoli.lists.end() ? 0 : static_cast<int>(it->second.size());
}

int TDatasetReferenceLists::parCount() const { return static_cast<int>(par.list.size()); }

namespace {
std::unique_ptr<TReferenceLists> makeDatasetLists() { return std::make_unique<TDatasetReferenceLists>(); }
}  // namespace

void installDatasetReferenceLists() { setReferenceListsFactory(&makeDatasetLists); }

}  // namespace verdanix
