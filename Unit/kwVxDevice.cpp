#include "kwVxDevice.h"

#include <cctype>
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

// The progress closure of a transfer, set for the length of a scope.
class TProgressScope {
public:
  TProgressScope(TProgress& slot, TProgress progress) : slot_(slot) { slot_ = std::move(progress); }
  ~TProgressScope() { slot_ = nullptr; }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;

private:
  TProgress& slot_;
};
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
bool TVxDevice::verifyMemory(TProgress, const unsigned char*, int) { return false; }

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
  port_->send(kProbe, 2);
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

// ------------------------------------------------------------------ the memory download
//
// Whether a reply belongs to its request is decided by what arrives, never by how long the line
// stayed quiet:
// - consecutive block requests never ask for the same length, so no whole reply to one request
//   can stand in for the reply to the next;
// - an exchange is clean when nothing waited on the line before its request and exactly its
//   length arrived, with a right sum;
// - a block is taken for good once the exchange after it was clean too (what was left over of
//   its reply, or came in front of it, would have shown there), or once a second reading gave
//   the same bytes;
// - when an exchange fails, the block before it is read again and compared; readings of a block
//   that differ are repeated until two agree, and the block before is then compared in turn
//   (the exchange that vouched for it is no longer trusted);
// - the last block is read twice.
// Waits serve only to let a troubled line calm down before the next request.

namespace {
// Block lengths in turn, from the first block of a download on.
constexpr int kBlockLengths[] = {256, 255, 254, 253, 252, 251, 250, 249};
constexpr int kLengthCount = int(sizeof kBlockLengths / sizeof kBlockLengths[0]);
constexpr int kBlockTries = 10;    // requests of one block before the download gives up
constexpr int kPatiencePolls = 20; // 100 ms polls without a byte before a reply counts as stalled
constexpr int kDrainBoundMs = 5000; // longest wait for a quiet line before a request

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::vector<TBlock> blockPlan(int start, int end, int phase) {
  std::vector<TBlock> plan;
  int a = start, i = phase == 0 ? 0 : 4;
  while (a < end) {
    // The second reading of a memory starts with a half block, so that no boundary falls where
    // the first reading had one.
    int want = phase != 0 && plan.empty() ? 128 : kBlockLengths[i++ % kLengthCount];
    int n = std::min(want, end - a);
    plan.push_back({a, n});
    a += n;
  }
  // The rest may come out as long as the block before it: the two then share a byte otherwise.
  size_t k = plan.size();
  if (k >= 2 && plan[k - 1].length == plan[k - 2].length) {
    plan[k - 2].length -= 1;
    plan[k - 1].start -= 1;
    plan[k - 1].length += 1;
  }
  return plan;
}

long long TVerdanix::lineTimeUs(int bytes) const {
  TLineSetting setting;
  if (!port_ || !parseLineSetting(port_->lineSetting(), setting) || setting.baud <= 0) return 0;
  int bits = 1 + setting.data + setting.stop + (setting.parity == 'N' ? 0 : 1);
  return (long long)bytes * bits * 1000000LL / setting.baud;
}

bool TVerdanix::settleLine(int quietMs) {
  long long end = nowMs() + kDrainBoundMs;
  for (;;) {
    int q = port_->inQueue();
    if (q < 0) return false;
    if (q > 0) {
      port_->purge();
      kw::logPrint("readBlock -> %d bytes on the line dropped\n", q);
    } else if (!port_->waitInput(quietMs, vx::kNoHandle, 1, false)) {
      return port_->inQueue() == 0;  // quiet for the whole time (or lost)
    }
    if (nowMs() >= end) {
      kw::logPrint("Error in read: the line does not go quiet\n");
      return false;
    }
  }
}

bool TVerdanix::readBlock(unsigned char* buffer, int start, int end) {
  return exchangeBlock(buffer, start, end, 0) == BlockEnd::Ok;
}

TVerdanix::BlockEnd TVerdanix::exchangeBlock(unsigned char* buffer, int start, int end, int settleMs) {
  TPortLock lock(port_);
  if (!port_ || end - start < 1 || end - start > 256) return BlockEnd::Lost;
  if (settleMs > 0 && !settleLine(settleMs)) return port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Noisy;
  // Whatever waits before the request belongs to no reply of it; an exchange that finds such
  // bytes is no clean one, and the request is not made.
  int waiting = port_->inQueue();
  if (waiting < 0) return BlockEnd::Lost;
  if (waiting > 0) {
    port_->purge();
    kw::logPrint("readBlock -> %d bytes before the request dropped\n", waiting);
    return BlockEnd::Stray;
  }
  char command[32];
  std::snprintf(command, sizeof command, "MR%d:%d", start, end);
  BlockEnd result = BlockEnd::Damaged;
  try {
    sendText(command);
    kw::logPrint("%s\n", command);
    result = readReply(buffer, end - start);
  } catch (...) {
    result = BlockEnd::Damaged;
  }
  sendCommand("OK");
  return result;
}

TVerdanix::BlockEnd TVerdanix::readReply(unsigned char* buffer, int length) {
  unsigned char reply[257];
  const int want = length + 1;  // the data and the checksum
  int got = 0, patience = kPatiencePolls;
  const long long started = nowMs();
  // A reply that trickles in keeps its patience byte by byte, but not for ever: the whole
  // attempt has the patience and a few times the reply's time on the line.
  const long long bound = started + kPatiencePolls * 100LL + (4 * lineTimeUs(want) + 999) / 1000;
  long long firstByte = -1;
  bool lost = false, tooLong = false;
  while (got < want) {
    int q = port_->inQueue();
    if (q < 0) {
      lost = true;
      break;
    }
    if (q == 0) {
      long long now = nowMs();
      if (now >= bound) {
        tooLong = true;
        break;
      }
      int slice = int(std::min<long long>(100, bound - now));
      if (!port_->waitInput(slice, vx::kNoHandle, 1, false)) {
        if (port_->inQueue() < 0) {
          lost = true;
          break;
        }
        if (slice == 100 && --patience <= 0) break;
      }
      continue;
    }
    if (firstByte < 0) firstByte = nowMs();
    int r = port_->receive(reply + got, std::min(q, want - got));
    if (r < 0) {
      lost = true;
      break;
    }
    got += r;
    if (r > 0) patience = kPatiencePolls;
  }
  if (lost) {
    kw::logPrint("Error in read: the port is lost\n");
    return BlockEnd::Lost;
  }
  if (got < want) {
    if (tooLong) kw::logPrint("Error in read: the reply took longer than %lld ms\n", bound - started);
    if (got < length) {
      if (!tooLong) kw::logPrint("Timeout in read byte\n");
      kw::logPrint("Error in read: required:%d != received:%d\n", length, got);
      return got == 0 ? BlockEnd::Silent : BlockEnd::Damaged;
    }
    kw::logPrint("Timeout in read suma\n");
    return BlockEnd::Damaged;
  }
  unsigned char sum = 0;
  for (int i = 0; i < want; ++i) sum = static_cast<unsigned char>(sum + reply[i]);
  if (sum != 0) {
    kw::logPrint("error in suma\n");
    return BlockEnd::Damaged;
  }
  kw::logPrint("suma is ok\n");
  std::memcpy(buffer, reply, size_t(length));
  turnaroundMs_ = std::max<long long>(turnaroundMs_, firstByte - started);
  return BlockEnd::Ok;
}

int TVerdanix::settleAfter(int failures) const {
  // Long enough for what the instrument may still send: twice its slowest answer so far.
  long long base = std::max<long long>(20, 2 * turnaroundMs_ + 20);
  return int(std::min<long long>(base << std::min(failures - 1, 2), 2000));
}

bool TVerdanix::readMemory(unsigned char* buffer, int start, int end) { return readBlocks(buffer, start, end, 0); }

bool TVerdanix::readBlocks(unsigned char* buffer, int start, int end, int phase) {
  const int total = end - start;
  if (total <= 0) return true;
  const std::vector<TBlock> plan = blockPlan(start, end, phase);
  const int n = int(plan.size());
  std::vector<int> tries(size_t(n), 0);
  std::vector<char> solid(size_t(n), 0);  // taken on two readings that agree
  unsigned char reading[256];
  std::vector<unsigned char> pendingBytes;
  int pending = -1;   // the block read last, not yet taken for good
  bool doubt = false; // it must be read again before the download goes on
  int recheck = -1;   // a block taken on an exchange that proved untrustworthy
  int next = 0;       // the next block not read yet
  int failures = 0;   // failed exchanges in a row
  BlockEnd lastFailure = BlockEnd::Damaged;
  turnaroundMs_ = 0;
  auto at = [&](int b) { return buffer + (plan[size_t(b)].start - start); };
  auto fail = [&](BlockEnd why) {
    int position = (next < n ? plan[size_t(next)].start : end) - start;
    int percent = int((long long)position * 100 / total);
    switch (why) {
      case BlockEnd::Lost: kw::formatString(cause_, "The connection to the instrument was lost at %d%%.", percent); break;
      case BlockEnd::Silent: cause_ = "The instrument did not answer."; break;
      case BlockEnd::Noisy:
      case BlockEnd::Stray: kw::formatString(cause_, "The line to the instrument did not go quiet at %d%%.", percent); break;
      default: kw::formatString(cause_, "The instrument's answers stayed damaged at %d%%.", percent); break;
    }
    return false;
  };
  for (;;) {
    enum class Step { Forward, Reread, Recheck } step;
    int target;
    if (pending >= 0 && (doubt || next == n)) {
      step = Step::Reread;
      target = pending;
    } else if (recheck >= 0) {
      step = Step::Recheck;
      target = recheck;
    } else if (next < n) {
      step = Step::Forward;
      target = next;
    } else {
      return true;
    }
    const TBlock& block = plan[size_t(target)];
    ++tries[size_t(target)];
    BlockEnd r = exchangeBlock(reading, block.start, block.start + block.length, failures > 0 ? settleAfter(failures) : 0);
    if (r != BlockEnd::Ok) {
      lastFailure = r;
      if (r == BlockEnd::Lost) return fail(r);
      // Whatever went wrong may have begun in the reply taken last.
      if (pending >= 0) doubt = true;
      ++failures;
      if (tries[size_t(target)] >= kBlockTries) return fail(r);
      continue;
    }
    failures = 0;
    const unsigned char* got = reading;
    const size_t length = size_t(block.length);
    switch (step) {
      case Step::Forward:
        // A clean exchange vouches for the block before it.
        if (pending >= 0) std::memcpy(at(pending), pendingBytes.data(), pendingBytes.size());
        pending = target;
        pendingBytes.assign(got, got + length);
        ++next;
        if (progress_) progress_(int((long long)(block.start + block.length - start) * 100 / total));
        break;
      case Step::Reread:
        if (std::equal(got, got + length, pendingBytes.begin())) {
          std::memcpy(at(pending), pendingBytes.data(), length);
          solid[size_t(pending)] = 1;
          pending = -1;
          doubt = false;
          break;
        }
        // Two clean readings differ: one of them was no reply to its request, and the clean
        // exchange that vouched for the block before may have been none either.
        kw::logPrint("readMemory -> the block at %d read otherwise: it is read again\n", block.start);
        if (target > 0 && recheck < 0 && !solid[size_t(target - 1)]) recheck = target - 1;
        pendingBytes.assign(got, got + length);
        doubt = true;
        lastFailure = BlockEnd::Damaged;
        if (tries[size_t(target)] >= kBlockTries) return fail(lastFailure);
        break;
      case Step::Recheck:
        if (std::equal(got, got + length, at(target))) {
          solid[size_t(target)] = 1;
          recheck = -1;
          break;
        }
        kw::logPrint("readMemory -> the block at %d read otherwise: it is read again\n", block.start);
        pending = target;
        pendingBytes.assign(got, got + length);
        doubt = true;
        recheck = target > 0 && !solid[size_t(target - 1)] ? target - 1 : -1;
        lastFailure = BlockEnd::Damaged;
        if (tries[size_t(target)] >= kBlockTries) return fail(lastFailure);
        break;
    }
  }
}

bool TVerdanix::verifyMemory(TProgress progress, const unsigned char* image, int length) {
  TPortLock lock(port_);
  kw::logPrint("verifyMemory\n");
  cause_.clear();
  if (!port_ || length <= 0 || length > kMaxMemory) {
    cause_ = "The instrument's memory could not be read a second time.";
    return false;
  }
  TProgressScope scope(progress_, std::move(progress));
  std::vector<unsigned char> again(static_cast<size_t>(length));
  if (!readBlocks(again.data(), 0, length, 1)) {
    kw::logPrint("verifyMemory -> %s\n", cause_.c_str());
    if (!cause_.empty()) cause_[0] = char(std::tolower(static_cast<unsigned char>(cause_[0])));
    cause_ = "A second reading of its memory failed: " + cause_;
    return false;
  }
  if (std::memcmp(again.data(), image, size_t(length)) != 0) {
    kw::logPrint("verifyMemory -> the second reading differs\n");
    cause_ = "A second reading of its memory did not give the same bytes.";
    return false;
  }
  kw::logPrint("verifyMemory -> the same bytes\n");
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
  TProgressScope scope(progress_, std::move(progress));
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
  // Bytes left on the line (a late reply) must not pass for the erase's status.
  port_->purge();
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

int TVerdanix::pageStatus(long long sentAtUs, int commandBytes, int& earlier) {
  earlier = 0;
  auto nowUs = [] {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  };
  // A status cannot be complete before the command and the status itself crossed the line.
  const long long earliest = sentAtUs + lineTimeUs(commandBytes + 2);
  int status = waitStatus();
  long long at = nowUs();
  if (status == 0 || at >= earliest) {
    if (status != 0) pageTurnaroundUs_ = std::max(pageTurnaroundUs_, at - earliest);
    return status;
  }
  // Too early to answer this command: a status that came twice, or late, for the one before.
  // The answer is a status that follows within the instrument's time to answer; when none
  // does, the line is faster than its speed (no real line) and the status stands.
  long long grace = std::max<long long>(20000, 2 * pageTurnaroundUs_);
  int ms = int(std::min<long long>((earliest + grace - at + 999) / 1000, 1000));
  if (!port_->waitInput(ms, vx::kNoHandle, 2)) return status;
  kw::logPrint("status -> %s came before the page could have crossed the line\n",
               status == 1 ? "OK" : status == 2 ? "EW" : "ER");
  earlier = status;
  status = waitStatus();
  at = nowUs();
  pageTurnaroundUs_ = std::max(pageTurnaroundUs_, at - earliest);
  return status;
}

int TVerdanix::statusAfter() {
  if (!port_) return 0;
  int q = port_->inQueue();
  if (q <= 0) return 0;
  // Only the last two bytes can be a status; the rest is dropped unread.
  std::string bytes(size_t(std::min(q, 4096)), '\0');
  int got = port_->receive(bytes.data(), int(bytes.size()));
  port_->purge();
  if (got < 2) {
    kw::logPrint("status -> %d byte(s) followed the status\n", got < 0 ? 0 : got);
    return -1;
  }
  std::string last = bytes.substr(size_t(got) - 2, 2);
  int status = last == "OK" ? 1 : last == "EW" ? 2 : last == "ER" ? 3 : -1;
  kw::logPrint("status -> %d bytes followed the status, the last status %s\n", got,
               status > 0 ? last.c_str() : "none");
  return status;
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
    // A status that comes twice, or late, must not pass for the answer to the next command: a
    // status that came before its command could have crossed the line is none, and one that
    // comes after the status taken (before the next command, or early in its time) decides in
    // its place: a page that a later status refuses is sent again.
    const int pages = (total + 255) / 256;
    std::vector<int> attempts(size_t(pages), 0);
    int page = 0;    // the page to send next
    int taken = -1;  // the page taken as written last; a status that comes after it decides
    int furthest = 0;
    bool failed = false;
    // A later status of the page taken last: "EW" ends the upload, "ER" means it was refused
    // after all and is sent again (within its attempts); "OK" and bytes that are no status
    // leave it written.
    auto overrule = [&](int later) {
      if (taken < 0 || later < 2) return;
      kw::logPrint("page %d -> a later status says %s\n", taken & 0xFF, later == 2 ? "EW" : "ER");
      if (later == 2 || attempts[size_t(taken)] >= 3) failed = true;
      page = taken;
      taken = -1;
    };
    auto nowUs = [] {
      using namespace std::chrono;
      return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    };
    unsigned char bytes[258];
    for (;;) {
      overrule(statusAfter());
      if (failed || page >= pages) break;
      int offset = page * 256, n = std::min(total - offset, 256);
      bytes[0] = static_cast<unsigned char>(page & 0xFF);
      // Bytes after the end of the image are those of erased flash.
      std::memset(bytes + 1, 0xFF, 256);
      std::memcpy(bytes + 1, image.data() + offset, size_t(n));
      unsigned char sum = 0;
      for (int i = 0; i <= 256; ++i) sum = static_cast<unsigned char>(sum + bytes[i]);
      bytes[257] = static_cast<unsigned char>(-sum);
      if (attempts[size_t(page)] == 0) kw::logPrint("page %d crc %d\n", bytes[0], bytes[257]);
      ++attempts[size_t(page)];
      long long sent = nowUs();
      sendCommand("PW");
      port_->send(bytes, 258);
      int early = 0;
      int status = pageStatus(sent, 260, early);
      if (early >= 2 && taken >= 0) {
        // The page before was refused after all: the instrument took this one for it, and the
        // answer to it says nothing.
        --attempts[size_t(page)];
        overrule(early);
        if (failed) break;
        continue;
      }
      taken = -1;
      if (status == 1) {
        taken = page++;
      } else if (status == 2 || attempts[size_t(page)] >= 3) {
        failed = true;
      }
      if (status == 1 || failed) {
        furthest = std::max(furthest, std::min(total, (page + (status == 1 ? 0 : 1)) * 256));
        if (progress) progress(int(100.0 - double(total - furthest) * 100.0 / double(total)));
      }
      if (failed) break;
    }
    if (failed) fail("The instrument did not take a page of the firmware.", "Error in upload firmware");
    long long sent = nowUs();
    sendCommand("PC");
    int early = 0;
    int committed = pageStatus(sent, 2, early);
    if (early >= 2) fail("The instrument did not take a page of the firmware.", "Error in upload firmware (a later status)");
    if (committed != 1) fail("The instrument did not take the new firmware.", "Error in command PC");
    if (int later = statusAfter(); later != 0 && later != 1)
      fail("The instrument did not take the new firmware.", "Error in command PC (a later status)");
    kw::logPrint("Switch to normal mode\n");
    sendCommand("RN");
    reconnect();
    // The upload counts only when the instrument runs its program again: a boot loader that
    // answers means that nothing was committed.
    std::string id;
    for (int i = 0; i < 5 && id.empty(); ++i) id = who();
    if (id.empty()) fail("The instrument did not answer after its restart.", "uploadFirmware -> no answer after RN");
    if (hasBootField(id))
      fail("The instrument stayed in its boot loader: the new firmware was not taken.",
           "uploadFirmware -> the boot loader still answers after RN");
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
