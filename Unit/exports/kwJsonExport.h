#pragma once
// The JSON export of a record view's measurements, written with the JSON text writer.
#include <string>

#include "items/kwTavoData.h"

namespace verdanix {

// The JSON export text of a list of measurements: one array, one object per measurement. A
// measurement whose items cannot write themselves (an N item without its calibration row)
// is logged and left out, and every other one is written; leftOut, when given, receives how
// many were left out.
std::string exportJson(const TDataList& datasets, int* leftOut = nullptr);

}  // namespace verdanix
