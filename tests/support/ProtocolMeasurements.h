#pragma once
// Protocol measurements for tests: the process-wide protocol list loaded with the shipped
// protocols (its unknown programs go to a private folder), and the measurements of a memory
// image collected into datasets the way the record view builds them.
#include <memory>
#include <string>
#include <vector>

#include "items/kwPData.h"
#include "vxSamples.h"

namespace vxtest {

// Loads the shipped protocols of the source tree into TFormulaList::instance() once per
// process and points the list at a private folder; returns that folder
// ("protocols/unknown.pbin" lands below it).
const std::string& useDefaultProtocols(const std::string& sourceFolder);

// The datasets of an image as the record view builds them: one per time record, with the
// item of every record after it (a TPData for a protocol with its data blocks; ZOLI and PAR
// measurements with the reference of a record 16 built from the image; N readings without a
// calibration table). Owns datasets and items.
class ImageDatasets {
public:
  explicit ImageDatasets(const vxsamples::Bytes& image);
  ~ImageDatasets();
  ImageDatasets(const ImageDatasets&) = delete;
  ImageDatasets& operator=(const ImageDatasets&) = delete;

  // Every protocol measurement in image order.
  std::vector<verdanix::TPData*> measurements() const;

  verdanix::TDataList datasets;
};

}  // namespace vxtest
