#pragma once
// A download, the check of its bytes, and the erase after it when it is asked for.
//
// The first reading is kept in the output file before anything else happens to it. Its blocks
// are checked by a second reading with other block boundaries (`blockPlan` after the first
// reading's requests) where a reply's own sum is no proof: from the first damaged answer on (an
// 8-bit sum lets one damaged reply in 256 through, so on a line that has shown damage a right
// sum proves nothing), and everywhere before an erase. Where the two readings differ, the
// blocks that differ are read a third time, in one plan after both readings' requests, and each
// keeps what two readings agree on; where no two agree, the user is told which bytes. A clean
// line costs nothing more.
//
// Erasing is the one step that cannot be undone, so it acts only on verified data: the image is
// safe in the output file first, a second reading of every byte gives the same bytes, and the
// instrument still holds exactly what was read (nothing measured since). Where the readings
// differ nothing is erased, whatever the third reading settles.
#include <string>
#include <vector>

#include "link/kwVxDevice.h"

namespace verdanix {

// Writes a memory image to `path` (through a temporary file beside it); false, logged, when the
// write failed.
bool writeImageFile(const std::string& path, const unsigned char* bytes, int length);

// The blocks of the download's later readings of a memory of `length` bytes, each after the
// requests of the readings before it (`blockPlan`'s rules), over ranges a little wider than
// asked, so that none of their requests starts or ends where a request of the readings before
// did (but at the memory's own ends):
// - the check of the first reading (whose blocks are `first`) from `from` on;
// - the third reading of the blocks `differ` (in address order) after the readings `before`, all
//   of it one plan.
std::vector<TBlock> checkPlan(const std::vector<TBlock>& first, int from, int length);
std::vector<TBlock> thirdPlan(const std::vector<TBlock>& differ, const std::vector<TBlock>& before, int length);

class TDownloadJob {
public:
  TDownloadJob(TVxDevice& device, std::string outputPath) : device_(device), outputPath_(std::move(outputPath)) {}

  // The record of the download (the caller releases it), or null with the device's
  // failureCause() (and its unreadImage() when the image makes no record).
  TVxData* run(TProgress progress, bool eraseAfter);
  // What the user is told once the data are shown ("" when nothing): why an erase that was asked
  // for did not happen ("The instrument's memory was not erased." and the cause on a second
  // line), or the bytes whose measurements may be damaged.
  const std::string& report() const { return report_; }
  // The bytes where no two readings agreed, [start, end) each; empty when there are none.
  const std::vector<TBlock>& damaged() const { return damaged_; }
  // The bytes asked for again to check the data, for the log and the benchmarks.
  long long checkedBytes() const { return checked_; }

private:
  // How the check of the first reading ended.
  enum class TCheck { None, Same, Settled, Damaged, Failed };

  TVxDevice& device_;
  std::string outputPath_;
  std::string report_;
  std::vector<TBlock> damaged_;
  long long checked_ = 0;
  std::string checkCause_;  // why the second reading failed
  int damagedFrom_ = -1;    // where the first reading saw a damaged answer first

  TCheck check(std::vector<unsigned char>& image, const std::vector<TBlock>& first, int from, const TProgress& progress);
  // Reads the blocks `differ` of the first reading a third time; `image` keeps, block by block,
  // what two readings agree on. False when a block stays without two that agree.
  bool settle(std::vector<unsigned char>& image, const std::vector<unsigned char>& second,
              const std::vector<TBlock>& differ, std::vector<TBlock> before);
  bool readPlan(const TProgress& progress, const std::vector<TBlock>& plan, std::vector<unsigned char>& into);
  void eraseIfVerified(TCheck check, int length, bool saved, bool readable);
  std::string where() const;
  std::string damageText() const;
  // The bytes read after a damaged answer whose check failed.
  std::string uncheckedText(int length) const;
  void notErased(const std::string& cause);
};

}  // namespace verdanix
