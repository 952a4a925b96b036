#pragma once
// Protocol measurements for tests: the process-wide protocol list loaded with the shipped
// protocols (its unknown programs go to a private folder), and the measurements of a memory
// image collected into datasets the way the record view builds them.
#include <memory>
#include <string>
#include <vector>

#include "kwPData.h"
#include "vxSamples.h"

namespace vxtest {

// Loads the shipped protocols of the source tree into TFormulaList::instance() once per
// process and points the list at a private folder; returns that folder
// ("protocols/unknown.pbin" lands below it).
const std::string& useDefaultProtocols(const std::string& sourceFolder);

// The datasets of an image: one per time record, with a TPData for every protocol record and
// its data blocks (other records are left out). Owns datasets and items.
class ProtocolDatasets {
public:
  explicit ProtocolDatasets(const vxsamples::Bytes& image);
  ~ProtocolDatasets();
  ProtocolDatasets(const ProtocolDatasets&) = delete;
  ProtocolDatasets& operator=(const ProtocolDatasets&) = delete;

  // Every protocol measurement in image order.
  std::vector<verdanix::TPData*> measurements() const;

  verdanix::TDataList datasets;
};

}  // namespace vxtest
