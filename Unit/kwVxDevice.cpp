#include "kwVxDevice.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kwRecords.h"
#include "kwUtils.h"

namespace verdanix {

std::atomic<int> replyTimeout{1};

void setReplyTimeout(long long seconds) {
  replyTimeout = int(std::clamp<long long>(seconds, kMinReplyTimeout, kMaxReplyTimeout));
}

int replyPolls() { return std::clamp(replyTimeout.load(), kMinReplyTimeout, kMaxReplyTimeout) * 10; }
std::atomic<int> TVerdanix::reconnectDelayMs{1000};
std::atomic<int> TVerdanix::retryQuietMs{1000};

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

bool fieldEquals(const std::string& reply, const char* word) {
  // Fields counted from 0 (the first field, or nothing when the reply begins with a separator)
  // until the first empty one; a reply has at most as many fields as bytes.
  for (int n = 0; n <= int(reply.size()) + 1; ++n) {
    std::string field = kw::getToken(reply.c_str(), n, "- ");
    if (field.empty()) return false;
    if (field == word) return true;
  }
  return false;
}

// One decimal field of the version text; fields beyond any real version are held to a million
// so that the numbers made from them cannot overflow.
int field(const std::string& version, int n) {
  long long v = std::strtoll(kw::getToken(version.c_str(), n, ".").c_str(), nullptr, 10);
  return int(std::clamp<long long>(v, -1000000, 1000000));
}

void markModified(TVxData* record) {
  if (record) record->modified = true;
}
}  // namespace

void setOnlineWindowMaker(TOnlineWindowMaker maker) { onlineWindowMaker = std::move(maker); }

bool hasBusyField(const std::string& reply) { return fieldEquals(reply, "Busy"); }
bool hasBootField(const std::string& reply) { return fieldEquals(reply, "Boot"); }
int generationOf(const std::string& version) { return 10 * field(version, 1) + field(version, 2); }
int recordFormatOf(const std::string& version) { return 10 * field(version, 3) + field(version, 4); }

long long parseDecimalReply(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (errno == ERANGE) return v;  // LLONG_MIN or LLONG_MAX
  return v;
}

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
    : TVxDevice(port, identification) {
  memSize_ = queryMemSize();
  memLast_ = queryMemLast();
  version_ = version;
  if (supports(kCalibrationTable)) readTable();
}

TVerdanix::~TVerdanix() = default;

void TVerdanix::refresh() { memLast_ = queryMemLast(); }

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

bool TVerdanix::sendCommand(const char* twoLetters) { return port_ && port_->send(twoLetters, 2) == 2; }

bool TVerdanix::sendText(const std::string& text) {
  return port_ && port_->send(text.c_str(), int(text.size()) + 1) == int(text.size()) + 1;
}

bool TVerdanix::readString(std::string& text) {
  text.clear();
  if (!port_) return false;
  int polls = replyPolls();
  for (int i = 0; i < polls && port_->inQueue() == 0; ++i) port_->waitInput(100);
  if (port_->inQueue() <= 0) return false;
  for (;;) {
    char c = 0;
    if (port_->receive(&c, 1) != 1) break;
    if (c == 0) break;
    text += c;
    if (int(text.size()) >= kMaxReplyText) {
      kw::logPrint("readString -> reply cut at %d bytes\n", kMaxReplyText);
      break;
    }
  }
  return true;
}

std::string TVerdanix::who() {
  kw::logPrint("WH\n");
  TPortLock lock(port_);
  std::string text;
  if (!port_) return text;
  port_->purge();
  port_->send(probe_, 2);
  readString(text);
  kw::logPrint("WH: %s\n", text.c_str());
  return text;
}

int TVerdanix::waitStatus() {
  TPortLock lock(port_);
  if (!port_) return 0;
  for (int i = 0; i < 200 && port_->inQueue() >= 0 && port_->inQueue() <= 1; ++i) port_->waitInput(100, vx::kNoHandle, 2);
  char buf[3] = {0, 0, 0};
  if (port_->inQueue() >= 1) port_->receive(buf, 2);
  kw::logPrint("OK: %s\n", buf);
  if (std::strcmp(buf, "OK") == 0) return 1;
  if (std::strcmp(buf, "EW") == 0) return 2;
  if (std::strcmp(buf, "ER") == 0) return 3;
  return 0;
}

int TVerdanix::queryMemSize() {
  TPortLock lock(port_);
  int result = 1024;
  memSizeAnswered_ = false;
  if (port_) {
    port_->purge();
    sendCommand("MS");
    std::string text;
    if (readString(text)) {
      long long v = parseDecimalReply(text);
      if (v < 0 || v > kMaxMemory) {
        kw::logPrint("memSize out of range: %s\n", text.c_str());
        v = v < 0 ? 0 : kMaxMemory;
      }
      result = int(v);
      memSizeAnswered_ = true;
    } else {
      kw::logPrint("memSize -> no answer to MS\n");
    }
  }
  kw::logPrint("memSize:%d\n", result);
  return result;
}

int TVerdanix::queryMemLast() {
  TPortLock lock(port_);
  int result = 0;
  if (port_) {
    port_->purge();
    sendCommand("ML");
    std::string text;
    if (readString(text)) {
      // The download allocates this many bytes: it must be a real address of the memory. The
      // memory size bounds it only when the instrument told it and it is not the smaller one:
      // a silent "MS" (or a size below the data) must not hide a full memory.
      long long v = parseDecimalReply(text);
      if (v < 0 || v > kMaxMemory) {
        kw::logPrint("memLast out of range: %s\n", text.c_str());
      } else {
        result = int(v);
        if (result > memSize_) {
          kw::logPrint("memLast %d lies past the memory size %d%s: the size is taken as %d\n", result, memSize_.load(),
                       memSizeAnswered_ ? "" : " (no answer to MS)", result);
          memSize_ = result;
        }
      }
    }
  }
  kw::logPrint("memLast:%d\n", result);
  return result;
}

// How long the line must stay quiet before a block request: at the start of a download here,
// and after anything went wrong (a failed attempt, bytes where none belong) `retryQuietMs`. A
// late reply or the rest of a stalled one must come out of hiding in that time; a line that
// does not go quiet within the bound fails the attempt.
constexpr int kStartQuietMs = 50;
constexpr int kDrainBoundMs = 5000;
// How long the line must stay quiet after the last block before the download is taken: the
// own reply of a block that a stray reply was taken for comes within the instrument's usual
// answer time.
constexpr int kEndQuietMs = 150;

long long TVerdanix::byteQuietUs() const {
  // Four character times of the line: a reply that goes on shows its next byte within them.
  TLineSetting setting;
  if (!port_ || !parseLineSetting(port_->lineSetting(), setting) || setting.baud <= 0) return 1000;
  int bits = 1 + setting.data + setting.stop + (setting.parity == 'N' ? 0 : 1);
  return std::max<long long>(200, 4LL * bits * 1000000LL / setting.baud);
}

bool TVerdanix::drainLine(int quietMs, int boundMs) {
  drained_ = 0;
  auto now = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  long long end = now() + boundMs;
  for (;;) {
    int q = port_->inQueue();
    if (q < 0) return false;
    if (q > 0) {
      drained_ += q;
      port_->purge();
      quietMs = std::max(quietMs, retryQuietMs.load());
    } else if (quietMs <= 0) {
      return true;
    } else if (!port_->waitInput(quietMs, vx::kNoHandle, 1, false)) {
      return port_->inQueue() == 0;  // quiet for the whole time (or lost)
    }
    if (now() >= end) {
      kw::logPrint("Error in read: the line does not go quiet (%d bytes dropped)\n", drained_);
      return false;
    }
  }
}

bool TVerdanix::readBlock(unsigned char* buffer, int start, int end) {
  TPortLock lock(port_);
  if (!port_) return false;
  bool result = false;
  blockEnd_ = BlockEnd::Damaged;
  try {
    char command[32];
    std::snprintf(command, sizeof command, "MR%d:%d", start, end);
    // Nothing that is on the line before the request belongs to its reply.
    if (!drainLine(quietBeforeMs_, kDrainBoundMs)) {
      blockEnd_ = port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Noisy;
    } else {
      if (drained_ > 0) kw::logPrint("readBlock -> %d bytes before the request dropped\n", drained_);
      sendText(command);
      kw::logPrint("%s\n", command);
      result = readBlockOnce(buffer, start, end);
    }
  } catch (...) {
    result = false;
  }
  sendCommand("OK");
  return result;
}

bool TVerdanix::readBlockOnce(unsigned char* buffer, int start, int end) {
  int remaining = end - start, received = 0, patience = 20;
  bool lost = false;
  // Waits up to 100 ms for bytes; true when bytes wait. Queued main-thread requests do not
  // run here: the block is one exchange.
  auto waitBytes = [&]() {
    int q = port_->inQueue();
    if (q < 0) return lost = true, false;
    if (q > 0) return true;
    port_->waitInput(100, vx::kNoHandle, 1, false);
    q = port_->inQueue();
    if (q < 0) lost = true;
    return q > 0;
  };
  while (remaining > 0) {
    int q = port_->inQueue();
    if (q < 0) {
      lost = true;
      break;
    }
    if (q == 0) {
      if (!waitBytes() && !lost && --patience <= 0) {
        kw::logPrint("Timeout in read byte\n");
        break;
      }
      if (lost) break;
      continue;
    }
    int n = q < remaining ? q : remaining;
    int got = port_->receive(buffer + received, n);
    if (got < 0) {
      lost = true;
      break;
    }
    remaining -= got;
    received += got;
    if (got > 0) patience = 20;
  }
  if (lost) {
    blockEnd_ = BlockEnd::Lost;
    kw::logPrint("Error in read: the port is lost\n");
    return false;
  }
  if (remaining != 0) {
    blockEnd_ = received == 0 ? BlockEnd::Silent : BlockEnd::Damaged;
    kw::logPrint("Error in read: required:%d != received:%d\n", end - start, received);
    return false;
  }
  while (port_->inQueue() == 0 && patience > 0) {
    if (!waitBytes()) --patience;
    if (lost) break;
  }
  unsigned char sum = 0;
  if (lost || port_->inQueue() <= 0 || port_->receive(&sum, 1) != 1) {
    blockEnd_ = lost || port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Damaged;
    kw::logPrint(blockEnd_ == BlockEnd::Lost ? "Error in read: the port is lost\n" : "Timeout in read suma\n");
    return false;
  }
  for (int i = 0; i < received; ++i) sum = static_cast<unsigned char>(sum + buffer[i]);
  if (sum != 0) {
    kw::logPrint("error in suma\n");
    return false;
  }
  // A reply is the block only when it ended with its checksum: bytes behind it mean that what
  // was read began elsewhere (a late or stalled reply), and an 8-bit sum cannot tell.
  if (!port_->quietFor(quietAfterUs_)) {
    blockEnd_ = port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Trailed;
    kw::logPrint("Error in read: more bytes followed the block\n");
    return false;
  }
  kw::logPrint("suma is ok\n");
  blockEnd_ = BlockEnd::Ok;
  return true;
}

bool TVerdanix::readMemory(unsigned char* buffer, int start, int end) {
  int total = end - start, position = 0;
  int previous = 0;       // length of the block taken last (0: none since the last doubt)
  bool previousSure = false;  // that block was followed by the long quiet
  int stepBacks = 0;      // blocks read again since the download last got further
  int furthest = 0;       // the furthest position the download reached
  bool first = true;      // the line's state is not known before the first request
  bool careful = false;   // something went wrong: long quiet before and after the next block
  // A block read again because of a doubt keeps the bytes it held: when the new reading
  // differs, a stray reply was taken for it, and the block before it is doubted in turn (its
  // own reply may have been the stray one).
  std::vector<unsigned char> doubted;
  bool checking = false;
  auto stepBack = [&](int length, const char* why) {
    if (++stepBacks > 10) {
      kw::logPrint("readMemory -> bytes keep trailing the blocks\n");
      return false;
    }
    position -= length;
    kw::logPrint("readMemory -> %s the block at %d: it is read again\n", why, start + position);
    doubted.assign(buffer + position, buffer + position + length);
    checking = true;
    previous = 0;
    careful = true;
    return true;
  };
  auto fail = [&](BlockEnd why) {
    int percent = total > 0 ? int((long long)position * 100 / total) : 0;
    switch (why) {
      case BlockEnd::Lost: kw::formatString(cause_, "The connection to the instrument was lost at %d%%.", percent); break;
      case BlockEnd::Silent: cause_ = "The instrument did not answer."; break;
      case BlockEnd::Noisy: kw::formatString(cause_, "The line to the instrument did not go quiet at %d%%.", percent); break;
      default: kw::formatString(cause_, "The instrument's answers stayed damaged at %d%%.", percent); break;
    }
    return false;
  };
  for (;;) {
    if (total - position <= 0) {
      // The last block too must not be trailed by anything, also a moment after it: its own
      // reply may still come when a stray one was taken for it.
      if (previous == 0 || !port_) break;
      if (port_->inQueue() == 0 && (previousSure || port_->quietFor(kEndQuietMs * 1000LL))) break;
      if (port_->inQueue() < 0) return fail(BlockEnd::Lost);
      if (!stepBack(previous, "bytes trailed")) return fail(BlockEnd::Noisy);
    }
    int block = total - position < 256 ? total - position : 256;
    int a = start + position;
    bool ok = false, steppedBack = false;
    for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
      quietBeforeMs_ = careful ? retryQuietMs.load() : first ? kStartQuietMs : 0;
      // After a failure a late reply may still be under way: the block that follows must be
      // followed by quiet for as long.
      quietAfterUs_ = careful ? retryQuietMs.load() * 1000LL : byteQuietUs();
      bool trusted = !careful && !first;
      first = false;
      ok = readBlock(buffer + position, a, a + block);
      if (trusted && previous > 0 && (drained_ > 0 || (!previousSure && blockEnd_ == BlockEnd::Trailed))) {
        // Bytes came after the previous block was taken, or a whole reply and more came for
        // this request (the previous block's own reply among them): the previous block may
        // have been a stray reply.
        if (!stepBack(previous, drained_ > 0 ? "bytes trailed" : "two replies followed")) return fail(BlockEnd::Noisy);
        steppedBack = true;
        break;
      }
      careful = !ok;
      // A port that is gone will not come back by asking again, nor a line that babbles on.
      if (!ok && (!port_ || port_->inQueue() < 0 || blockEnd_ == BlockEnd::Noisy)) break;
    }
    if (steppedBack) continue;
    if (!ok) return fail(blockEnd_);
    previousSure = quietAfterUs_ >= retryQuietMs.load() * 1000LL;
    if (checking) {
      checking = false;
      if (!std::equal(doubted.begin(), doubted.end(), buffer + position) && position > 0) {
        // The block read again differs: what was taken for it was a stray reply, perhaps the
        // own reply of the block before it, which is then doubted too.
        if (!stepBack(256, "a stray reply may have been taken for")) return fail(BlockEnd::Noisy);
        continue;
      }
    }
    position += block;
    previous = block;
    // Blocks read again neither count as progress nor as more of the line's doubts.
    if (position > furthest) {
      furthest = position;
      stepBacks = 0;
      if (progress_) progress_(int((long long)position * 100 / total));
    }
  }
  return true;
}

bool TVerdanix::isFormatSupported() {
  int v = recordFormat();
  return v >= 10 && v <= 16;
}

TVxData* TVerdanix::download(TProgress progress) {
  TPortLock lock(port_);
  kw::logPrint("download\n");
  cause_.clear();
  unread_.clear();
  int n = memLast();
  // The caller reports the unsupported version; the cause goes with it and into the log.
  if (n <= 0 || n > kMaxMemory) {
    kw::logPrint("download -> nothing to read (last used address %d)\n", n);
    cause_ = "The instrument's memory is empty.";
    return nullptr;
  }
  if (!isFormatSupported()) {
    kw::logPrint("download -> record format %d is not supported\n", recordFormat());
    return nullptr;
  }
  progress_ = std::move(progress);
  struct Clear {
    TProgress& p;
    ~Clear() { p = nullptr; }
  } clear{progress_};
  unsigned char* image = static_cast<unsigned char*>(std::malloc(size_t(n)));
  if (!image) {
    kw::logPrint("download -> out of memory for %d bytes\n", n);
    cause_ = "There is not enough memory for the instrument's data.";
    return nullptr;
  }
  if (!readMemory(image, 0, n)) {
    std::free(image);
    kw::logPrint("error in download\n");
    if (!cause_.empty()) kw::logPrint("download -> %s\n", cause_.c_str());
    return nullptr;
  }
  // The record takes the image over, also when it fails: the bytes the instrument sent are
  // kept aside so that they can still be saved.
  std::vector<unsigned char> copy(image, image + n);
  TVxData* record = nullptr;
  try {
    record = createRecord(image, n);
  } catch (const kw::Exception& e) {
    kw::logPrint("download -> the memory image is not readable: %s\n", e.what());
    unread_ = std::move(copy);
    return nullptr;
  }
  if (!record) {
    std::free(image);
    unread_ = std::move(copy);
    return nullptr;
  }
  markModified(record);
  return record;
}

TVxData* TVerdanix::createRecord(unsigned char* image, int length) {
  int v = recordFormat();
  if (v < 10 || v > 16) return nullptr;
  return createRecordForFormat(v, image, length, v >= 12 ? &table_ : nullptr);
}

void TVerdanix::readTable() {
  table_.clear();
  TPortLock lock(port_);
  if (!port_) return;
  try {
    port_->purge();
    sendCommand("CT");
    if (!readTableEntries()) table_.clear();
  } catch (...) {
    table_.clear();
  }
}

namespace {
// The port as a reply source: plain receives, texts through readString.
class TPortReply : public TReplySource {
public:
  TPortReply(TSerial* port, TVerdanix* device) : port_(port), device_(device) {}
  int receive(void* buffer, int n) override { return port_->receive(buffer, n); }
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

void parseCalibrationTable(TReplySource& source, TNTable& table) {
  for (int entries = 0;; ++entries) {
    unsigned char id = 0;
    if (source.receive(&id, 1) != 1) kw::throwError("function readTable -> read ID failed ");
    if (id == 0) return;
    if (entries >= kMaxTableEntries) kw::throwError("function readTable -> more than %d entries", kMaxTableEntries);
    TNTable::DATA d;
    d.ID = id;
    static const char* names[] = {"PlantName", "PartName", "ResultName", "SourceName", "Version"};
    std::string* texts[] = {&d.PlantName, &d.PartName, &d.ResultName, &d.SourceName, &d.Version};
    for (int i = 0; i < 5; ++i)
      if (!source.readText(*texts[i])) kw::throwError("function readTable -> read %s failed", names[i]);
    if (source.receive(&d.DataType, 1) != 1) kw::throwError("function readTable -> read DataType failed ");
    for (int k = 0; k < 4; ++k) {
      unsigned char b[4];
      if (source.receive(b, 4) != 4) kw::throwError("function readTable -> read Koef[%d] failed", k);
      std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
      std::memcpy(&d.Koef[k], &bits, 4);
    }
    table.add(d);
  }
}

bool TVerdanix::readTableEntries() {
  try {
    TPortReply source(port_, this);
    parseCalibrationTable(source, table_);
    return true;
  } catch (const kw::Exception&) {
    return false;
  }
}

bool TVerdanix::memoryErase() {
  TPortLock lock(port_);
  kw::logPrint("memoryErase\n");
  if (!port_) return false;
  sendCommand("ME");
  if (waitStatus() == 1) return true;
  kw::logPrint("Command ME failed\n");
  return false;
}

TOnlineWindow* TVerdanix::createOnlineWindow() {
  int g = generation();
  if (g < 11 || !onlineWindowMaker) return nullptr;
  return onlineWindowMaker(g, port_);
}

// ------------------------------------------------------------------ firmware upload

bool TVerdanix::uploadFirmwareFile(TProgress progress, const std::string& path) {
  // A file that cannot be read fails the upload before the instrument is touched.
  cause_.clear();
  try {
    kw::TFStream file(path, "rb");
    bool result = uploadFirmware(std::move(progress), &file);
    file.close();
    return result;
  } catch (const kw::Exception& e) {
    kw::logPrint("uploadFirmwareFile -> %s\n", e.what());
    if (cause_.empty()) cause_ = "The firmware file cannot be read.";
    return false;
  }
}

bool TVerdanix::uploadFirmware(TProgress progress, kw::TStream* stream) {
  bool result = true;
  TPortLock lock(port_);
  cause_.clear();
  // Each failure names its cause for the user before it is thrown.
  auto fail = [this](const char* cause, const char* message) {
    cause_ = cause;
    kw::throwError("%s", message);
  };
  try {
    if (!port_ || !stream) fail("The instrument is not connected.", "uploadFirmware -> no port or no image");
    int total = stream->size() - stream->position();
    if (total < 0) total = 0;
    if (total > kMaxMemory) fail("The firmware file is too large.", "uploadFirmware -> the firmware image is too large");
    // Read the whole image first: a file shorter than it claims never reaches the instrument.
    std::string image(size_t(total), '\0');
    if (total > 0 && stream->read(image.data(), total) != total)
      fail("The firmware file cannot be read.", "uploadFirmware -> the firmware image is shorter than it claims");
    // An empty image would erase the instrument's program and leave nothing in its place.
    if (total == 0) fail("The firmware file is empty.", "uploadFirmware -> the firmware image is empty");
    if (!switchToBoot()) fail("The instrument did not switch to its boot loader.", "Device is not in boot mode");
    if (!programErase()) fail("The instrument did not erase its program memory.", "Error in command PE");
    int remaining = total, counter = 0, offset = 0;
    bool failed = false;
    unsigned char page[258];
    while (!failed && remaining > 0) {
      int n = remaining < 256 ? remaining : 256;
      page[0] = static_cast<unsigned char>(counter & 0xFF);
      // Bytes after the end of the image are those of erased flash.
      std::memset(page + 1, 0xFF, 256);
      std::memcpy(page + 1, image.data() + offset, size_t(n));
      unsigned char sum = 0;
      for (int i = 0; i <= 256; ++i) sum = static_cast<unsigned char>(sum + page[i]);
      page[257] = static_cast<unsigned char>(-sum);
      kw::logPrint("page %d crc %d\n", page[0], page[257]);
      bool written = false;
      for (int attempt = 0; attempt < 3 && !written && !failed; ++attempt) {
        // A status still on the line (a repeated or late one) is no answer to this page.
        port_->purge();
        sendCommand("PW");
        port_->send(page, 258);
        int status = waitStatus();
        if (status == 1) written = true;
        else if (status == 2) failed = true;
      }
      if (!written) failed = true;
      ++counter;
      remaining -= n;
      offset += n;
      if (progress) progress(int(100.0 - double(remaining) * 100.0 / double(total)));
    }
    if (failed) fail("The instrument did not take a page of the firmware.", "Error in upload firmware");
    port_->purge();
    sendCommand("PC");
    if (waitStatus() != 1) fail("The instrument did not take the new firmware.", "Error in command PC");
    kw::logPrint("Switch to normal mode\n");
    sendCommand("RN");
    reconnect();
  } catch (...) {
    result = false;
    if (cause_.empty()) cause_ = "The connection to the instrument failed.";
  }
  return result;
}

bool TVerdanix::switchToBoot() {
  kw::logPrint("Switch to boot mode\n");
  if (boot_) return true;
  sendCommand("RB");
  reconnect();
  return kw::getToken(who().c_str(), 2, "- ") == "Boot";
}

bool TVerdanix::reconnect() {
  bool ok = false;
  for (int i = 0; i < 10 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reconnectDelayMs.load()));
    ok = port_ && port_->reopen();
  }
  return ok;
}

bool TVerdanix::programErase() {
  TPortLock lock(port_);
  kw::logPrint("PE\n");
  if (port_) port_->purge();
  return sendCommand("PE") && waitStatus() == 1;
}

}  // namespace verdanix
