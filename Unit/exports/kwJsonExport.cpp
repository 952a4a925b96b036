/*
 * Builds one JSON array from the measurements: each one writes its own object, and one that throws
 * is logged, counted and skipped so the rest still export.
 */
#include "exports/kwJsonExport.h"

#include "core/kwJSON.h"
#include "core/kwUtils.h"

namespace verdanix {

std::string exportJson(const TDataList& datasets, int* leftOut) {
  JSON json;
  std::string text = json.beginArray();
  int left = 0;
  bool first = true;
  for (size_t i = 0; i < datasets.size(); ++i) {
    std::string object;
    try {
      object = datasets[i]->toJson(json);  // leaves the indentation as it was when it throws
    } catch (const kw::Exception& e) {
      // The logged position counts from 1, so the third measurement logs as 3.
      kw::logPrint("exportJson -> measurement %zu left out: %s\n", i + 1, e.what());
      ++left;
      continue;
    }
    // The separator is keyed on the first object actually written, so a skipped first measurement
    // leaves no leading separator.
    if (!first) text += json.separator();
    first = false;
    text += object;
  }
  text += json.endArray();
  if (leftOut) *leftOut = left;
  return text;
}

}  // namespace verdanix
