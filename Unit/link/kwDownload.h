#pragma once
// A download, and the erase after it when it is asked for. Erasing is the one step that cannot
// be undone, so it acts only on verified data: the image is safe in the output file first, a
// second reading with other block boundaries gives the same bytes, and the instrument still
// holds exactly what was read (nothing measured since). Where the two readings differ, the
// blocks that differ are read a third time and each keeps what two readings agree on; nothing
// is erased either way.
#include <string>
#include <vector>

#include "link/kwVxDevice.h"

namespace verdanix {

// Writes a memory image to `path` (through a temporary file beside it); false, logged, when the
// write failed.
bool writeImageFile(const std::string& path, const unsigned char* bytes, int length);

class TDownloadJob {
public:
  TDownloadJob(TVxDevice& device, std::string outputPath) : device_(device), outputPath_(std::move(outputPath)) {}

  // The record of the download (the caller releases it), or null with the device's
  // failureCause() (and its unreadImage() when the image makes no record).
  TVxData* run(TProgress progress, bool eraseAfter);
  // Why an erase that was asked for did not happen: "The instrument's memory was not erased."
  // and the cause on a second line; "" when it happened or was not asked for.
  const std::string& eraseReport() const { return eraseReport_; }
  // The bytes where no two readings agreed, [start, end) each; empty when there are none.
  const std::vector<TBlock>& damaged() const { return damaged_; }

private:
  TVxDevice& device_;
  std::string outputPath_;
  std::string eraseReport_;
  std::vector<TBlock> damaged_;

  void eraseIfVerified(std::vector<unsigned char>& image, bool saved, const TProgress& progress);
  // Reads the blocks where `image` and `second` differ a third time; `image` keeps, block by
  // block, what two readings agree on.
  void settleDifferences(std::vector<unsigned char>& image, const std::vector<unsigned char>& second);
  std::string damageText() const;
  void notErased(const std::string& cause);
};

}  // namespace verdanix
