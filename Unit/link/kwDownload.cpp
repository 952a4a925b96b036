#include "link/kwDownload.h"

#include <algorithm>
#include <cctype>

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

bool sameBlock(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, const TBlock& k) {
  return std::equal(a.begin() + k.start, a.begin() + k.end(), b.begin() + k.start);
}

// `blocks` (in address order) with neighbours and overlaps joined.
std::vector<TBlock> joined(const std::vector<TBlock>& blocks) {
  std::vector<TBlock> ranges;
  for (const TBlock& k : blocks) {
    if (!ranges.empty() && ranges.back().end() >= k.start) ranges.back().length = std::max(ranges.back().end(), k.end()) - ranges.back().start;
    else ranges.push_back(k);
  }
  return ranges;
}

// The ranges a later reading reads to check `ranges` of a memory of `length` bytes: each a little
// wider, so that none of its requests starts or ends where a request of the readings `before`
// did (but at the memory's own ends). A damage bound to where a reply starts or ends then falls
// elsewhere in every reading.
std::vector<TBlock> widened(const std::vector<TBlock>& ranges, const std::vector<TBlock>& before, int length) {
  std::vector<int> boundaries;
  for (const TBlock& b : before) {
    boundaries.push_back(b.start);
    boundaries.push_back(b.end());
  }
  std::sort(boundaries.begin(), boundaries.end());
  auto boundary = [&](int at) { return std::binary_search(boundaries.begin(), boundaries.end(), at); };
  std::vector<TBlock> wide;
  for (const TBlock& r : ranges) {
    int start = r.start, end = r.end();
    while (start > 0 && boundary(start)) --start;
    while (end < length && boundary(end)) ++end;
    wide.push_back({start, end - start});
  }
  return joined(wide);
}
}  // namespace

std::vector<TBlock> checkPlan(const std::vector<TBlock>& first, int from, int length) {
  return blockPlan(widened({{from, length - from}}, first, length), first);
}

std::vector<TBlock> thirdPlan(const std::vector<TBlock>& differ, const std::vector<TBlock>& before, int length) {
  return blockPlan(widened(joined(differ), before, length), before);
}

namespace {
// The blocks the first reading asked, or its plan where the reading does not tell them (they
// must cover the image block by block).
std::vector<TBlock> planOf(const std::vector<TBlock>& asked, int length) {
  int at = 0;
  for (const TBlock& k : asked) {
    if (k.start != at) break;
    at = k.end();
  }
  return at == length && !asked.empty() ? asked : blockPlan(0, length, 0);
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// While the data are checked, the status bar says so where the reading has nothing to say.
class TCheckNote {
public:
  explicit TCheckNote(TVxDevice& device) : device_(device), base_(device.note()) {
    if (!base_) return;
    const TNote base = base_;
    device_.setNote([base](const std::string& text) { base(text.empty() ? "Reading the data again to check them" : text); });
    base("Reading the data again to check them");
  }
  ~TCheckNote() {
    if (!base_) return;
    device_.setNote(base_);
    base_("");
  }
  TCheckNote(const TCheckNote&) = delete;
  TCheckNote& operator=(const TCheckNote&) = delete;

private:
  TVxDevice& device_;
  TNote base_;
};
}  // namespace

TVxData* TDownloadJob::run(TProgress progress, bool eraseAfter) {
  report_.clear();
  damaged_.clear();
  checked_ = 0;
  const bool erase = eraseAfter && device_.supports(kMemoryErase);
  std::vector<unsigned char> image;
  // With the erase on, the reading and its check share the gauge.
  // From the first damaged answer on, the bytes are read a second time: the reading takes its
  // blocks there on their own exchanges.
  if (!device_.readImage(erase ? part(progress, 0, 50) : progress, image, TMemoryReading::Checked::AfterDamage))
    return nullptr;
  const std::vector<TBlock> first = planOf(device_.lastPlan(), int(image.size()));
  // The bytes the instrument sent are kept before anything else happens to them.
  const bool saved = writeImageFile(outputPath_, image.data(), int(image.size()));
  if (!saved) kw::logPrint("Creating output.bin failed\n");
  // Every byte is checked before an erase; else those from the first damaged answer on.
  damagedFrom_ = device_.damagedFrom();
  const int from = erase && saved ? 0 : damagedFrom_;
  const TCheck checked = from < 0 ? TCheck::None : check(image, first, from, erase ? part(progress, 50, 50) : progress);
  if (checked == TCheck::Settled || checked == TCheck::Damaged) {
    // What two readings agree on replaces the first reading, in the file as in the record.
    if (!writeImageFile(outputPath_, image.data(), int(image.size()))) kw::logPrint("Creating output.bin failed\n");
  }
  TVxData* record = device_.recordOf(image);
  if (erase) {
    eraseIfVerified(checked, int(image.size()), saved, record != nullptr);
  } else if (checked == TCheck::Damaged) {
    report_ = damageText();
  } else if (checked == TCheck::Failed) {
    report_ = uncheckedText(int(image.size()));
  }
  return record;
}

bool TDownloadJob::readPlan(const TProgress& progress, const std::vector<TBlock>& plan, std::vector<unsigned char>& into) {
  for (const TBlock& k : plan) checked_ += k.length;
  return device_.readPlan(progress, plan, into.data());
}

TDownloadJob::TCheck TDownloadJob::check(std::vector<unsigned char>& image, const std::vector<TBlock>& first, int from,
                                         const TProgress& progress) {
  const int n = int(image.size());
  kw::logPrint("download -> bytes %d to %d are read a second time\n", from, n - 1);
  TCheckNote note(device_);
  const std::vector<TBlock> plan = checkPlan(first, from, n);
  std::vector<unsigned char> second(image.size());
  if (!readPlan(progress, plan, second)) {
    checkCause_ = device_.failureCause();
    return TCheck::Failed;
  }
  std::vector<TBlock> differ;
  for (const TBlock& k : first)
    if (k.start >= from && !sameBlock(image, second, k)) differ.push_back(k);
  if (differ.empty()) return TCheck::Same;
  kw::logPrint("download -> the second reading differs in %d blocks\n", int(differ.size()));
  std::vector<TBlock> before = first;
  before.insert(before.end(), plan.begin(), plan.end());
  return settle(image, second, differ, std::move(before)) ? TCheck::Settled : TCheck::Damaged;
}

bool TDownloadJob::settle(std::vector<unsigned char>& image, const std::vector<unsigned char>& second,
                          const std::vector<TBlock>& differ, std::vector<TBlock> before) {
  // One plan for the whole third reading, after the requests of both readings before it, its
  // requests starting and ending apart from theirs.
  std::vector<unsigned char> third(image.size());
  const bool read = readPlan(nullptr, thirdPlan(differ, before, int(image.size())), third);
  for (const TBlock& k : differ) {
    if (read && sameBlock(image, third, k)) continue;
    if (read && sameBlock(second, third, k)) {
      std::copy(third.begin() + k.start, third.begin() + k.end(), image.begin() + k.start);
      continue;
    }
    kw::logPrint("download -> no two readings agree on bytes %d to %d\n", k.start, k.end() - 1);
    if (!damaged_.empty() && damaged_.back().end() == k.start) damaged_.back().length += k.length;
    else damaged_.push_back(k);
  }
  return damaged_.empty();
}

void TDownloadJob::notErased(const std::string& cause) {
  kw::logPrint("download -> not erased: %s\n", cause.c_str());
  report_ = "The instrument's memory was not erased.\n" + cause;
}

void TDownloadJob::eraseIfVerified(TCheck check, int length, bool saved, bool readable) {
  if (!saved) {
    std::string cause = "The data could not be saved to output.bin first.";
    if (check == TCheck::Damaged) cause += " " + damageText();
    return notErased(cause);
  }
  if (check == TCheck::Failed && damagedFrom_ >= 0) return notErased(uncheckedText(length));
  if (check == TCheck::Failed) return notErased("A second reading of its memory failed: " + lowerFirst(checkCause_));
  if (check == TCheck::Settled) return notErased("A second reading of its memory did not give the same bytes; a third reading settled every difference.");
  if (check == TCheck::Damaged) return notErased("A second reading of its memory did not give the same bytes; " + lowerFirst(damageText()));
  // Measurements the program cannot read are not erased either: they stay in the instrument as
  // well as in the file, which the next download replaces.
  if (!readable) return notErased("Its data make no record this program can read; they are kept in output.bin.");
  device_.refresh();
  if (!device_.lastAddressAnswered()) return notErased("It did not say again how much of its memory is used.");
  if (device_.memLast() != length) {
    std::string cause;
    kw::formatString(cause, "It now holds %d bytes; %d were read.", device_.memLast(), length);
    return notErased(cause);
  }
  if (device_.memoryErase()) return;
  if (!device_.eraseUnknown()) return notErased(device_.failureCause());
  kw::logPrint("download -> the erase was not confirmed: the memory may be erased\n");
  report_ = device_.failureCause() + "\nThe data read are kept in output.bin.";
}

std::string TDownloadJob::where() const {
  std::string text;
  for (const TBlock& k : damaged_) {
    std::string range;
    kw::formatString(range, "%s%d to %d", text.empty() ? "" : ", ", k.start, k.end() - 1);
    text += range;
  }
  return text;
}

std::string TDownloadJob::uncheckedText(int length) const {
  return "Bytes " + std::to_string(damagedFrom_) + " to " + std::to_string(length - 1) +
         " were read on a line that damaged answers, and a second reading to check them failed: " +
         lowerFirst(checkCause_) + " The measurements stored there may be damaged; the instrument still holds its data.";
}

std::string TDownloadJob::damageText() const {
  return "No two readings agree on bytes " + where() +
         ": the measurements stored there may be damaged. The instrument still holds its data.";
}

}  // namespace verdanix
