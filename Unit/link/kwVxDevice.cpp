#include "link/kwVxDevice.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "records/kwRecords.h"

namespace verdanix {


TOnlineWindow::~TOnlineWindow() = default;

namespace {
TOnlineWindowMaker onlineWindowMaker;

// The port lock for the length of a scope, through the port's own logged lock.
class TPortLock {
public:
  explicit TPortLock(TSerial* port) : port_(port) {
    if (port_) port_->lock();
  }
  ~TPortLock() {
    if (port_) port_->ulock();
  }
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;

private:
  TSerial* port_;
};

void markModified(TVxData* record) {
  if (record) record->modified = true;
}

}  // namespace

void setOnlineWindowMaker(TOnlineWindowMaker maker) { onlineWindowMaker = std::move(maker); }

// ------------------------------------------------------------------ TVxDevice

TVxDevice::TVxDevice(TSerial* port, const std::string& identification)
    : boot_(hasBootField(identification)), busy_(hasBusyField(identification)), port_(port) {}

TVxDevice::~TVxDevice() = default;

void TVxDevice::refresh() {}
bool TVxDevice::supports(int) { return false; }
TVxData* TVxDevice::download(TProgress) { return nullptr; }
bool TVxDevice::uploadFirmwareFile(TProgress, const std::string&) { return false; }
bool TVxDevice::uploadFirmware(TProgress, kw::TStream*) { return false; }
bool TVxDevice::memoryErase() { return false; }
TOnlineWindow* TVxDevice::createOnlineWindow() { return nullptr; }
void TVxDevice::readTable() {}
TVxData* TVxDevice::createRecord(unsigned char* image, int length) { return createRecordForFormat(16, image, length, &table_); }
int TVxDevice::memSize() { return 0; }
int TVxDevice::memLast() { return 0; }
bool TVxDevice::readImage(TProgress, std::vector<unsigned char>&, TMemoryReading::Checked) { return false; }
bool TVxDevice::readPlan(TProgress, const std::vector<TBlock>&, unsigned char*) { return false; }

TVxData* TVxDevice::loadImageFile(const std::string& path) {
  try {
    kw::TFStream file(path, "rb");
    int size = file.seek(0, 2);
    file.seek(0, 0);
    if (size < 0 || size > kMaxMemory) kw::throwError("loadImageFile -> '%s' is no memory image (%d bytes)", path.c_str(), size);
    unsigned char* image = static_cast<unsigned char*>(std::malloc(size_t(size > 0 ? size : 1)));
    if (!image) kw::throwError("loadImageFile -> out of memory for %d bytes", size);
    if (size > 0 && file.read(image, size) != size) {
      std::free(image);
      kw::throwError("loadImageFile -> cannot read '%s'", path.c_str());
    }
    TVxData* record = createRecord(image, size);  // a failing record frees the image
    if (!record) {
      std::free(image);
      kw::throwError("loadImageFile -> Unsupported device version: %s", version_.c_str());
    }
    markModified(record);
    return record;
  } catch (const kw::Exception& e) {
    kw::logPrint("debugFile:%s\n", e.what());
    throw;
  }
}


// ------------------------------------------------------------------ TVerdanix

TVerdanix::TVerdanix(TSerial* port, const std::string& identification, const std::string& version)
    : TVxDevice(port, identification), line_(port) {
  id_ = identification;
  version_ = version;
  queryMemory();
  if (supports(kCalibrationTable)) readTable();
}

TVerdanix::~TVerdanix() = default;

// A whole answer to `command`, with its zero byte (dropped from `text`), confirmed by the probe
// behind it: another answer's bytes that came after the command went out stand in front of the
// command's own answer, which then stands in front of the probe's, and the command is asked again
// (3 times at most). A boot loader's answers are not confirmed: the device does not know its
// version. A text cut short (the line lost its end, or the instrument paused past the bound)
// would be another text, the same each time it is cut the same way: it is no answer.
bool TVerdanix::confirmedAnswer(const char* command, std::string& text) {
  int failures = 0;
  for (int attempt = 0; attempt < kAnswerTries; ++attempt) {
    if (!sendCommand(command) || !readWhole(text, command)) return false;
    if (boot_) return true;
    const TProbePair::Probe p = line_.probe();
    if (p == TProbePair::Probe::InStep) return true;
    kw::logPrint("%s -> the probe behind its answer is not in step: it is asked again\n", command);
    if (p == TProbePair::Probe::Lost || !line_.settle(++failures)) return false;
  }
  return false;
}

bool TVerdanix::readWhole(std::string& text, const char* command) {
  text.clear();
  const TLineReader::End end = TLineReader(port_, true).read(text, size_t(kMaxReplyText) + 1, replyPatienceMs(),
                                                             [](const std::string& g) { return g.empty() || g.back() != '\0' ? size_t(1) : size_t(0); });
  if (end == TLineReader::End::Whole) {
    text.pop_back();
    return true;
  }
  if (text.empty()) kw::logPrint("%s -> no answer\n", command);
  else kw::logPrint("%s -> no whole answer (%d bytes)\n", command, int(text.size()));
  text.clear();
  return false;
}

TVerdanix::TNumber TVerdanix::queryNumber(const char* command, long long& value) {
  const char* name = std::strcmp(command, "MS") == 0 ? "memSize" : "memLast";
  TPortLock lock(port_);
  value = 0;
  if (!port_) return TNumber::None;
  // VE first: the watch's last WH may still be on its way.
  line_.probes().start(id_, version_);
  std::string text;
  if (!confirmedAnswer(command, text)) return TNumber::None;
  // Digits alone: the head of another text ("1.3.1.6") is no number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    kw::logPrint("%s -> \"%s\" is no number\n", name, kw::printableText(text, 40).c_str());
    return TNumber::None;
  }
  value = parseDecimalReply(text);
  if (value >= 0 && value <= kMaxMemory) return TNumber::InRange;
  kw::logPrint("%s out of range: %s\n", name, text.c_str());
  value = kMaxMemory;
  return TNumber::OutOfRange;
}

// The memory size ("MS", 1024 when it does not answer) and the last used address ("ML").
void TVerdanix::queryMemory() {
  long long size = 1024;
  memSizeAnswered_ = queryNumber("MS", size) != TNumber::None;
  if (!memSizeAnswered_) size = 1024;
  memSize_ = int(size);
  kw::logPrint("memSize:%d\n", memSize_.load());
  refresh();
}

// The download allocates the last address's bytes: it must be a real address of the memory
// (0 when "ML" does not answer or answers out of range). A silent "MS", or a size below the
// data, must not hide a full memory.
void TVerdanix::refresh() {
  long long last = 0;
  const TNumber answer = queryNumber("ML", last);
  lastAnswered_ = answer != TNumber::None;
  if (answer != TNumber::InRange) last = 0;
  if (last > memSize_) {
    kw::logPrint("memLast %lld lies past the memory size %d%s: the size is taken as %lld\n", last, memSize_.load(),
                 memSizeAnswered_ ? "" : " (no answer to MS)", last);
    memSize_ = int(last);
  }
  memLast_ = int(last);
  kw::logPrint("memLast:%d\n", memLast_.load());
}

bool TVerdanix::supports(int kind) {
  switch (kind) {
    case kDownload:
    case kMemoryErase: return !boot_ && memLast() != 0;
    case kFirmwareUpload: return true;
    case kOnlineControl: return !boot_ && generation() >= 11;
    case kCalibrationTable: return !boot_ && generation() == 13;
    default: return false;
  }
}

bool TVerdanix::sendCommand(const char* twoLetters) { return port_ && line_.sendCommand(twoLetters) == TInstrumentLine::End::Ok; }

bool TVerdanix::readString(std::string& text) {
  text.clear();
  if (!port_) return false;
  std::string got;
  TLineReader::End end = TLineReader(port_, true).readText(got, kMaxReplyText, replyPatienceMs());
  if (end == TLineReader::End::Lost || (got.empty() && end != TLineReader::End::Whole)) return false;
  if (int(got.size()) >= kMaxReplyText) kw::logPrint("readString -> reply cut at %d bytes\n", kMaxReplyText);
  text = got;
  return true;
}

std::string TVerdanix::who() {
  kw::logPrint("WH\n");
  TPortLock lock(port_);
  std::string text;
  if (!port_) return text;
  // What it asks is the answer a probe would need: the line is calmed instead.
  if (line_.sendCommand(kProbe, 2, TInstrumentLine::kCalmFirst) != TInstrumentLine::End::Ok) return text;
  readString(text);
  kw::logPrint("WH: %s\n", text.c_str());
  return text;
}

// The identification given twice alike, each answer whole: after a restart, where the probes'
// answers are not known yet, no probe can confirm it.
std::string TVerdanix::identification(int tries) {
  TPortLock lock(port_);
  if (!port_) return "";
  std::string last;
  for (int k = 0; k < tries; ++k) {
    kw::logPrint("WH\n");
    std::string id;
    // What it asks is the answer a probe would need: the line is calmed instead.
    const bool whole = line_.sendCommand(kProbe, 2, TInstrumentLine::kCalmFirst) == TInstrumentLine::End::Ok &&
                       readWhole(id, "WH");
    if (whole) kw::logPrint("WH: %s\n", id.c_str());
    if (whole && !last.empty() && id == last) return id;
    last = whole ? id : std::string();
  }
  return "";
}

int TVerdanix::waitStatus() {
  TPortLock lock(port_);
  return line_.readStatus();
}

// ------------------------------------------------------------------ the memory download

bool TVerdanix::readBlocks(unsigned char* buffer, int bufferStart, std::vector<TBlock> plan, TProgress progress,
                           TMemoryReading::Checked checked) {
  lastPlan_ = plan;
  damagedFrom_ = -1;
  if (plan.empty()) return true;
  TPortLock lock(port_);
  // "VE" first: the watch's last "WH" may still be on its way.
  line_.probes().start(id_, version_);
  TMemoryReading reading(line_, std::move(plan), buffer, bufferStart);
  reading.setProgress(std::move(progress));
  reading.setNote(note_);
  reading.setChecked(checked);
  // A request the line changed may ask for any range of the memory.
  line_.setLongestAnswer(std::max(memSize(), memLast()) + 1LL);
  const bool read = reading.run();
  line_.setLongestAnswer(0);
  damagedFrom_ = reading.damagedFrom();
  if (read) return true;
  cause_ = reading.cause();
  return false;
}

bool TVerdanix::readMemory(unsigned char* buffer, int start, int end) {
  return readBlocks(buffer, start, blockPlan(start, end, 0), nullptr, TMemoryReading::Checked::No);
}

bool TVerdanix::readPlan(TProgress progress, const std::vector<TBlock>& plan, unsigned char* image) {
  cause_.clear();
  const bool inRange = std::all_of(plan.begin(), plan.end(),
                                   [](const TBlock& b) { return b.start >= 0 && b.length > 0 && b.end() <= kMaxMemory; });
  if (!port_ || !image || !inRange) {
    cause_ = "The instrument's memory could not be read a second time.";
    return false;
  }
  return readBlocks(image, 0, plan, std::move(progress), TMemoryReading::Checked::Everywhere);
}

bool TVerdanix::isFormatSupported() {
  int v = recordFormat();
  return v >= 10 && v <= 16;
}

bool TVerdanix::readImage(TProgress progress, std::vector<unsigned char>& image, TMemoryReading::Checked checked) {
  TPortLock lock(port_);
  kw::logPrint("download\n");
  cause_.clear();
  unread_.clear();
  image.clear();
  if (memLast() <= 0 || memLast() > kMaxMemory) {
    kw::logPrint("download -> nothing to read (last used address %d)\n", memLast());
    // An "ML" that gave no number says nothing of the memory: it is not said to be empty.
    cause_ = lastAddressAnswered() ? "The instrument's memory is empty."
                                   : "The instrument did not say how much of its memory is used.";
    return false;
  }
  // The caller reports the unsupported version.
  if (!isFormatSupported()) {
    kw::logPrint("download -> record format %d is not supported\n", recordFormat());
    return false;
  }
  // The length is outside input like any other, and has no sum: it is taken from two whole
  // answers in a row that agree, the one known so far and those asked now (a line that changed
  // one digit, or ended the text early, would have a part of the memory taken for all of it).
  int agreed = -1;
  for (int i = 0, last = memLast(); i < 4 && agreed < 0; ++i) {
    refresh();
    const int now = lastAddressAnswered() ? memLast() : -1;
    if (now > 0 && now == last) agreed = now;
    last = now;
  }
  if (agreed < 0) {
    kw::logPrint("download -> no two answers to ML agree\n");
    cause_ = "The instrument did not say clearly how much of its memory is used.";
    return false;
  }
  const int n = agreed;
  try {
    image.resize(size_t(n));
  } catch (const std::bad_alloc&) {
    kw::logPrint("download -> out of memory for %d bytes\n", n);
    cause_ = "There is not enough memory for the instrument's data.";
    return false;
  }
  if (!readBlocks(image.data(), 0, blockPlan(0, n, 0), std::move(progress), checked)) {
    image.clear();
    kw::logPrint("error in download\n");
    if (!cause_.empty()) kw::logPrint("download -> %s\n", cause_.c_str());
    return false;
  }
  return true;
}

TVxData* TVxDevice::recordOf(const std::vector<unsigned char>& bytes) {
  unread_.clear();
  const int n = int(bytes.size());
  unsigned char* image = static_cast<unsigned char*>(std::malloc(size_t(n > 0 ? n : 1)));
  if (!image) {
    kw::logPrint("download -> out of memory for %d bytes\n", n);
    cause_ = "There is not enough memory for the instrument's data.";
    return nullptr;
  }
  if (n > 0) std::memcpy(image, bytes.data(), size_t(n));
  // The record takes the image over, also when it fails: the bytes the instrument sent are
  // kept aside so that they can still be saved.
  TVxData* record = nullptr;
  try {
    record = createRecord(image, n);
  } catch (const kw::Exception& e) {
    kw::logPrint("download -> the memory image is not readable: %s\n", e.what());
    unread_ = bytes;
    return nullptr;
  }
  if (!record) {
    std::free(image);
    unread_ = bytes;
    return nullptr;
  }
  markModified(record);
  return record;
}

TVxData* TVerdanix::download(TProgress progress) {
  std::vector<unsigned char> image;
  if (!readImage(std::move(progress), image, TMemoryReading::Checked::No)) return nullptr;
  return recordOf(image);
}

TVxData* TVerdanix::createRecord(unsigned char* image, int length) {
  int v = recordFormat();
  if (v < 10 || v > 16) return nullptr;
  return createRecordForFormat(v, image, length, v >= 12 ? &table_ : nullptr);
}

// ------------------------------------------------------------------ the calibration table

namespace {
// The table as bytes, entry by entry: two readings agree when these do.
std::string tableBytes(const TNTable& table) {
  std::string bytes;
  for (const auto& [id, d] : table.items()) {
    bytes += char(id);
    for (const std::string* t : {&d.PlantName, &d.PartName, &d.ResultName, &d.SourceName, &d.Version}) {
      bytes += *t;
      bytes += '\0';
    }
    bytes += char(d.DataType);
    bytes.append(reinterpret_cast<const char*>(d.Koef), sizeof d.Koef);
  }
  return bytes;
}
}  // namespace

// The table counts once two readings agree, each read whole and followed by a probe in step: a
// byte the line puts in front of it makes another table, or an empty one with the table's bytes
// left behind it. No table is kept when no two readings agree.
void TVerdanix::readTable() {
  table_.clear();
  TPortLock lock(port_);
  if (!port_) return;
  line_.probes().start(id_, version_);
  std::string last;
  bool haveLast = false;
  int failures = 0;
  for (int reading = 0; reading < kTableReadings; ++reading) {
    TNTable read;
    bool whole = false;
    try {
      whole = sendCommand("CT") && readTableEntries(read);
    } catch (...) {
      whole = false;
    }
    if (whole) {
      const TProbePair::Probe p = line_.probe();
      if (p == TProbePair::Probe::Lost) return;
      whole = p == TProbePair::Probe::InStep;
      if (!whole) kw::logPrint("CT -> the probe behind the table is not in step: it is read again\n");
    }
    if (!whole) {
      if (!line_.settle(++failures)) return;
      continue;
    }
    const std::string bytes = tableBytes(read);
    if (haveLast && bytes == last) {
      table_ = read;
      return;
    }
    last = bytes;
    haveLast = true;
  }
  kw::logPrint("CT -> no two readings of the table agreed: it is left empty\n");
}

namespace {
// The port as a reply source: bytes within the reply's patience, texts through readString.
class TPortReply : public TReplySource {
public:
  TPortReply(TSerial* port, TVerdanix* device) : port_(port), device_(device) {}
  int receive(void* buffer, int n) override {
    std::string got;
    if (TLineReader(port_, true).readExact(got, size_t(std::max(n, 0)), replyPatienceMs()) == TLineReader::End::Lost)
      return -1;
    std::memcpy(buffer, got.data(), got.size());
    return int(got.size());
  }
  bool readText(std::string& text) override { return device_->readString(text); }

private:
  TSerial* port_;
  TVerdanix* device_;
};
}  // namespace

int TBytesReply::receive(void* buffer, int n) {
  if (n <= 0) return 0;
  int k = int(std::min<std::ptrdiff_t>(n, end_ - p_));
  std::memcpy(buffer, p_, size_t(k));
  p_ += k;
  return k;
}

bool TBytesReply::readText(std::string& text) {
  text.clear();
  if (p_ == end_) return false;
  while (p_ < end_ && *p_ != 0 && int(text.size()) < kMaxReplyText) text += char(*p_++);
  if (p_ < end_ && *p_ == 0) ++p_;
  return true;
}

namespace {
void readEntryTexts(TReplySource& source, TNTable::DATA& d) {
  static const char* names[] = {"PlantName", "PartName", "ResultName", "SourceName", "Version"};
  std::string* texts[] = {&d.PlantName, &d.PartName, &d.ResultName, &d.SourceName, &d.Version};
  for (int i = 0; i < 5; ++i)
    if (!source.readText(*texts[i])) kw::throwError("function readTable -> read %s failed", names[i]);
}

void readEntryNumbers(TReplySource& source, TNTable::DATA& d) {
  if (source.receive(&d.DataType, 1) != 1) kw::throwError("function readTable -> read DataType failed ");
  for (int k = 0; k < 4; ++k) {
    unsigned char b[4];
    if (source.receive(b, 4) != 4) kw::throwError("function readTable -> read Koef[%d] failed", k);
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    std::memcpy(&d.Koef[k], &bits, 4);
  }
}
}  // namespace

void parseCalibrationTable(TReplySource& source, TNTable& table) {
  for (int entries = 0;; ++entries) {
    unsigned char id = 0;
    if (source.receive(&id, 1) != 1) kw::throwError("function readTable -> read ID failed ");
    if (id == 0) return;
    if (entries >= kMaxTableEntries) kw::throwError("function readTable -> more than %d entries", kMaxTableEntries);
    TNTable::DATA d;
    d.ID = id;
    readEntryTexts(source, d);
    readEntryNumbers(source, d);
    table.add(d);
  }
}

bool TVerdanix::readTableEntries(TNTable& table) {
  try {
    TPortReply source(port_, this);
    parseCalibrationTable(source, table);
    return true;
  } catch (const kw::Exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ erase and online windows

bool TVerdanix::memoryErase() {
  TPortLock lock(port_);
  kw::logPrint("memoryErase\n");
  if (!port_) return false;
  // Bytes left on the line (a late reply) must not pass for the erase's status: they are dropped
  // and the line brought in step first; its status is confirmed by the probe behind it like
  // every other status.
  line_.probes().start(id_, version_);
  eraseUnknown_ = false;
  cause_.clear();
  // An erase whose status could not be told is sent again: erasing an erased memory is harmless.
  int sent = 0, status = 0;
  for (int attempt = 0; attempt < kAnswerTries && status == 0; ++attempt) {
    if (!sendCommand("ME")) break;
    ++sent;
    status = line_.confirmedStatus();
  }
  if (status == 1) return true;
  kw::logPrint("Command ME failed\n");
  // A refusal of an erase sent again says nothing of the one before, whose status was not told.
  eraseUnknown_ = sent > 1 || (sent == 1 && status <= 0);
  if (eraseUnknown_) cause_ = "The instrument did not confirm the erase: its memory may have been erased.";
  else if (sent == 0) cause_ = "The instrument's answers got out of step before the erase: it was not sent.";
  else cause_ = "The instrument refused to erase its memory.";
  return false;
}

TOnlineWindow* TVerdanix::createOnlineWindow() {
  int g = generation();
  if (g < 11 || !onlineWindowMaker) return nullptr;
  return onlineWindowMaker(g, port_);
}

}  // namespace verdanix
