#include "link/kwDownload.h"

#include <algorithm>

#include "core/kwStream.h"
#include "core/kwUtils.h"

namespace verdanix {

bool writeImageFile(const std::string& path, const unsigned char* bytes, int length) {
  try {
    kw::TFStream file(path, "wb");
    if (length > 0 && file.write(bytes, length) != length) kw::throwError("writeImageFile -> cannot write '%s'", path.c_str());
    file.close();
    return true;
  } catch (const kw::Exception& e) {
    kw::logPrint("writeImageFile -> %s\n", e.what());
    return false;
  }
}

namespace {
TProgress part(const TProgress& progress, int from, int share) {
  if (!progress) return nullptr;
  return [progress, from, share](int p) { progress(from + p * share / 100); };
}

// Whether `a` holds `bytes` (the length of block k) at k.
bool holds(const std::vector<unsigned char>& a, const TBlock& k, const unsigned char* bytes) {
  return std::equal(bytes, bytes + k.length, a.begin() + k.start);
}
}  // namespace

TVxData* TDownloadJob::run(TProgress progress, bool eraseAfter) {
  eraseReport_.clear();
  damaged_.clear();
  const bool erase = eraseAfter && device_.supports(kMemoryErase);
  std::vector<unsigned char> image;
  // With the erase on, the reading and its check share the gauge.
  if (!device_.readImage(erase ? part(progress, 0, 50) : progress, image)) return nullptr;
  // The bytes the instrument sent are kept before anything else happens to them.
  const bool saved = writeImageFile(outputPath_, image.data(), int(image.size()));
  if (!saved) kw::logPrint("Creating output.bin failed\n");
  if (erase) eraseIfVerified(image, saved, progress);
  return device_.recordOf(image);
}

void TDownloadJob::notErased(const std::string& cause) {
  kw::logPrint("download -> not erased: %s\n", cause.c_str());
  eraseReport_ = "The instrument's memory was not erased.\n" + cause;
}

void TDownloadJob::eraseIfVerified(std::vector<unsigned char>& image, bool saved, const TProgress& progress) {
  if (!saved) return notErased("The data could not be saved to output.bin first.");
  const int n = int(image.size());
  std::vector<unsigned char> second(image.size());
  if (!device_.readAgain(part(progress, 50, 50), 0, n, 1, second.data())) {
    std::string cause = device_.failureCause();
    if (!cause.empty()) cause[0] = char(std::tolower(static_cast<unsigned char>(cause[0])));
    return notErased("A second reading of its memory failed: " + cause);
  }
  if (second != image) {
    kw::logPrint("download -> the second reading differs\n");
    settleDifferences(image, second);
    if (!writeImageFile(outputPath_, image.data(), n)) kw::logPrint("Creating output.bin failed\n");
    return notErased("A second reading of its memory did not give the same bytes; " + damageText());
  }
  device_.refresh();
  if (device_.memLast() != n) {
    std::string cause;
    kw::formatString(cause, "It now holds %d bytes; %d were read.", device_.memLast(), n);
    return notErased(cause);
  }
  if (!device_.memoryErase()) return notErased("The instrument did not confirm the erase.");
}

void TDownloadJob::settleDifferences(std::vector<unsigned char>& image, const std::vector<unsigned char>& second) {
  for (const TBlock& k : blockPlan(0, int(image.size()), 0)) {
    if (holds(image, k, second.data() + k.start)) continue;
    std::vector<unsigned char> third(size_t(k.length));
    const bool read = device_.readAgain(nullptr, k.start, k.start + k.length, 1, third.data());
    if (read && holds(image, k, third.data())) continue;
    if (read && holds(second, k, third.data())) {
      std::copy(third.begin(), third.end(), image.begin() + k.start);
      continue;
    }
    kw::logPrint("download -> no two readings agree on bytes %d to %d\n", k.start, k.start + k.length - 1);
    if (!damaged_.empty() && damaged_.back().start + damaged_.back().length == k.start) damaged_.back().length += k.length;
    else damaged_.push_back(k);
  }
}

std::string TDownloadJob::damageText() const {
  if (damaged_.empty()) return "a third reading settled every difference.";
  std::string where;
  for (const TBlock& k : damaged_) {
    std::string range;
    kw::formatString(range, "%s%d to %d", where.empty() ? "" : ", ", k.start, k.start + k.length - 1);
    where += range;
  }
  return "no two readings agree on bytes " + where +
         ": the measurements stored there may be damaged. The instrument still holds its data.";
}

}  // namespace verdanix
