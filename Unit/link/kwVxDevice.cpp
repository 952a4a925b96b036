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

#include "records/kwRecords.h"
#include "core/kwUtils.h"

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
  id_ = identification;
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
  long long sent = nowUs();
  port_->send(kProbe, 2);
  if (readString(text)) noteExchange(sent, 2 + int(text.size()) + 1);
  kw::logPrint("WH: %s\n", text.c_str());
  return text;
}

int TVerdanix::waitStatus() {
  TPortLock lock(port_);
  if (!port_) return 0;
  for (int i = 0; i < 200 && port_->inQueue() >= 0 && port_->inQueue() <= 1; ++i) port_->waitInput(100, vx::kNoHandle, 2);
  char buf[3] = {0, 0, 0};
  if (port_->inQueue() >= 1) port_->receive(buf, 2);
  // A zero byte is no part of a status (a line glitch): the status follows it.
  for (int skipped = 0; buf[0] == 0 && buf[1] != 0 && skipped < 16; ++skipped) {
    buf[0] = buf[1];
    buf[1] = 0;
    if (!port_->waitInput(1000, vx::kNoHandle, 1, false) || port_->receive(buf + 1, 1) != 1) break;
  }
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
    long long sent = nowUs();
    sendCommand("MS");
    std::string text;
    if (readString(text)) {
      noteExchange(sent, 2 + int(text.size()) + 1);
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
    long long sent = nowUs();
    sendCommand("ML");
    std::string text;
    if (readString(text)) {
      noteExchange(sent, 2 + int(text.size()) + 1);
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
// stayed quiet. The instrument answers in the order it was asked, so whatever is left of one
// answer (the checksum of a reply that a stray byte made look complete too early, a copy, a
// late reply) comes in front of the next answer. The reading is kept in step by probes whose
// answers the program knows, "WH" (the identification) and "VE" (the version), taken in turn
// so that a late answer of one probe cannot pass for the next: a probe is in step when its
// answer comes with nothing in front of it.
// - The blocks are read in runs between two probes that are in step. Every exchange in a run
//   must be clean: nothing on the line before its request, exactly its length and checksum,
//   a right sum. A byte too many or too few anywhere in the run leaves the stream out of step
//   at the probe after it. A run is taken only once a second probe is in step as well: what
//   was left of a run whose end looked like a probe's answer shows there. On a clean line that
//   is the probe after the next run; on a troubled line, and after the last run, a second
//   probe follows at once.
// - When anything fails, the line calms down, a probe brings it back in step, and all that was
//   read since the last block taken is read again, a block at a time at first. Runs grow to
//   16 blocks while the line behaves.
// - Block lengths go round 32 values, so no two requests within two runs ask for the same
//   length: a reply that comes twice, even in place of one that never came, does not fit.
// Waits serve only to let a troubled line calm down before the next probe.

namespace {
// Block lengths in turn, from the first block of a download on.
constexpr int kBlockLengths[] = {256, 255, 254, 253, 252, 251, 250, 249, 248, 247, 246,
                                 245, 244, 243, 242, 241, 240, 239, 238, 237, 236, 235,
                                 234, 233, 232, 231, 230, 229, 228, 227, 226, 225};
constexpr int kLengthCount = int(sizeof kBlockLengths / sizeof kBlockLengths[0]);
constexpr int kBlockTries = 10;    // requests of one block before the download gives up
constexpr int kMaxRun = 16;        // blocks between two probes at most
constexpr int kPatiencePolls = 20; // 100 ms polls without a byte before a reply counts as stalled
constexpr int kDrainBoundMs = 5000; // longest wait for a quiet line before a request

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

long long TVerdanix::nowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void TVerdanix::noteExchange(long long sentUs, int bytesOnLine) {
  // An exchange that took less than its bytes' time on the line ran on no real line (a
  // pseudo-terminal that keeps no pace): there the line's time proves nothing.
  if (nowUs() - sentUs < lineTimeUs(bytesOnLine)) fasterThanLine_ = true;
}

std::vector<TBlock> blockPlan(int start, int end, int phase) {
  std::vector<TBlock> plan;
  int a = start, i = phase == 0 ? 0 : kLengthCount / 2;
  while (a < end) {
    // The second reading of a memory starts with a half block, so that no boundary falls where
    // the first reading had one.
    int want = phase != 0 && plan.empty() ? std::max(1, std::min(128, (end - start) / 2)) : kBlockLengths[i++ % kLengthCount];
    int n = std::min(want, end - a);
    plan.push_back({a, n});
    a += n;
  }
  // The rest may come out as long as the block before it: the two then share a byte otherwise.
  size_t k = plan.size();
  if (k >= 2 && plan[k - 1].length == plan[k - 2].length && plan[k - 2].length > 1) {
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

TVerdanix::Probe TVerdanix::probe(std::string* before) {
  const bool version = nextProbe_ == 1 && probeVersion_;
  nextProbe_ = version ? 0 : 1;
  std::string& reference = version ? versionReference_ : idReference_;
  const char* command = version ? "VE" : "WH";
  TPortLock lock(port_);
  if (before) before->clear();
  if (!port_) return Probe::Lost;
  std::string got;  // what waited, then what came up to the answer
  auto take = [&](int n) {
    std::string bytes(size_t(n), '\0');
    int r = port_->receive(bytes.data(), n);
    if (r > 0) got.append(bytes, 0, size_t(r));
    return r;
  };
  int waiting = port_->inQueue();
  if (waiting < 0) return Probe::Lost;
  if (waiting > 0) take(std::min(waiting, 4096));
  long long sent = nowUs();
  if (!sendCommand(command)) return Probe::Lost;
  // The answer: the bytes up to the zero byte that ends the known text (any text while none is
  // known yet), each with the patience of a text reply.
  const std::string ending = reference + '\0';
  bool answered = false;
  for (int polls = replyPolls(); !answered && got.size() < 4096;) {
    int q = port_->inQueue();
    if (q < 0) return Probe::Lost;
    if (q == 0) {
      if (--polls < 0) break;
      port_->waitInput(100, vx::kNoHandle, 1, false);
      continue;
    }
    if (take(1) != 1) return Probe::Lost;
    polls = replyPolls();
    if (got.back() != 0) continue;
    // Bytes that waited before the command are no part of its answer.
    answered = reference.empty() ? got.size() > size_t(waiting) + 1
                                 : got.size() >= ending.size() + size_t(waiting) &&
                                       got.compare(got.size() - ending.size(), ending.size(), ending) == 0;
  }
  if (!answered) {
    kw::logPrint("probe %s -> no answer (%d bytes)\n", command, int(got.size()));
    if (before) *before = got;
    return Probe::Silent;
  }
  if (reference.empty()) {
    // Known from now on: an answer that came with nothing in front of it and reads as one (a
    // version is digits and dots).
    bool readable = got.size() > 1 && got.find('\0') == got.size() - 1;
    for (size_t i = 0; readable && i + 1 < got.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(got[i]);
      readable = version ? (c >= '0' && c <= '9') || c == '.' : c >= 0x20 && c < 0x7F;
    }
    if (waiting == 0 && readable) {
      reference = got.substr(0, got.size() - 1);
      noteExchange(sent, 2 + int(got.size()));
      return Probe::InStep;
    }
    if (before) *before = got;
    return Probe::Behind;
  }
  std::string front = got.substr(0, got.size() - ending.size());
  if (front.empty()) {
    noteExchange(sent, 2 + int(ending.size()));
    return Probe::InStep;
  }
  kw::logPrint("probe %s -> %d bytes came in front of its answer\n", command, int(front.size()));
  if (before) *before = front;
  return Probe::Behind;
}

bool TVerdanix::bringInStep(int& failures, int& tries, BlockEnd& lastFailure) {
  for (;;) {
    Probe p = probe(nullptr);
    if (p == Probe::InStep) return true;
    if (p == Probe::Lost) {
      lastFailure = BlockEnd::Lost;
      return false;
    }
    lastFailure = p == Probe::Silent ? BlockEnd::Silent : BlockEnd::Damaged;
    if (++tries >= kBlockTries) return false;
    ++failures;
    if (!settleLine(settleAfter(failures))) {
      lastFailure = port_ && port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Noisy;
      return false;
    }
  }
}

bool TVerdanix::readBlocks(unsigned char* buffer, int start, int end, int phase) {
  const int total = end - start;
  if (total <= 0) return true;
  const std::vector<TBlock> plan = blockPlan(start, end, phase);
  const int n = int(plan.size());
  int taken = 0;        // blocks taken for good
  int pendingEnd = -1;  // [taken, pendingEnd): a run in step, taken once a second probe is too
  int furthest = 0;     // bytes read so far, for the progress
  int run = 4;          // blocks between two probes
  int tries = 0;        // attempts since a block was last taken for good
  int failures = 0;     // failures in a row
  BlockEnd lastFailure = BlockEnd::Damaged;
  turnaroundMs_ = 0;
  // "VE" first: the watch's last "WH" may still be on its way.
  nextProbe_ = 1;
  idReference_ = id_;
  versionReference_ = version_;
  auto fail = [&](BlockEnd why) {
    int percent = int((long long)furthest * 100 / total);
    switch (why) {
      case BlockEnd::Lost: kw::formatString(cause_, "The connection to the instrument was lost at %d%%.", percent); break;
      case BlockEnd::Silent: cause_ = "The instrument did not answer."; break;
      case BlockEnd::Noisy:
      case BlockEnd::Stray: kw::formatString(cause_, "The line to the instrument did not go quiet at %d%%.", percent); break;
      default: kw::formatString(cause_, "The instrument's answers stayed damaged at %d%%.", percent); break;
    }
    return false;
  };
  // In step before the first block: whatever the line held goes in front of the probes.
  if (!bringInStep(failures, tries, lastFailure)) return fail(lastFailure);
  bool confirmOnly = false;  // the next probe follows the last at once, with no blocks between
  for (;;) {
    const int from = pendingEnd >= 0 ? pendingEnd : taken;
    bool clean = true;
    int last = from;
    if (from < n && !confirmOnly) {
      last = std::min(n, from + run);
      for (int b = from; b < last && clean; ++b) {
        const TBlock& block = plan[size_t(b)];
        BlockEnd r = exchangeBlock(buffer + (block.start - start), block.start, block.start + block.length, 0);
        if (r != BlockEnd::Ok) {
          clean = false;
          lastFailure = r;
          break;
        }
        int reached = block.start + block.length - start;
        if (reached > furthest) {
          furthest = reached;
          if (progress_) progress_(int((long long)furthest * 100 / total));
        }
      }
    }
    confirmOnly = false;
    if (clean) {
      Probe p = probe(nullptr);
      if (p == Probe::InStep) {
        if (pendingEnd >= 0) {
          taken = pendingEnd;
          tries = 0;
        }
        if (taken >= n) return true;
        failures = 0;
        pendingEnd = last > taken ? last : -1;
        if (last > from) run = std::min(run * 2, kMaxRun);
        // On a troubled line a run is confirmed by a second probe at once, rather than by the
        // next run, which may well fail for its own sake; so is the last run.
        confirmOnly = pendingEnd >= 0 && (tries > 0 || pendingEnd >= n);
        continue;
      }
      lastFailure = p == Probe::Lost ? BlockEnd::Lost : BlockEnd::Damaged;
    }
    // Something since the last block taken for good was no answer to its request: calm the
    // line, bring it back in step and read all of it again, a block at a time at first.
    if (taken < n) kw::logPrint("readMemory -> the blocks from %d are read again\n", plan[size_t(taken)].start);
    pendingEnd = -1;
    if (lastFailure == BlockEnd::Lost) return fail(lastFailure);
    if (++tries >= kBlockTries) return fail(lastFailure);
    ++failures;
    run = 1;
    if (!settleLine(settleAfter(failures))) return fail(port_ && port_->inQueue() < 0 ? BlockEnd::Lost : BlockEnd::Noisy);
    if (!bringInStep(failures, tries, lastFailure)) return fail(lastFailure);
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

namespace {
// The statuses ("OK" 1, "EW" 2, "ER" 3) among bytes, in their order.
std::vector<int> statusesIn(const std::string& bytes) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < bytes.size();) {
    std::string two = bytes.substr(i, 2);
    int st = two == "OK" ? 1 : two == "EW" ? 2 : two == "ER" ? 3 : 0;
    if (st != 0) out.push_back(st);
    i += st != 0 ? 2 : 1;
  }
  return out;
}
}  // namespace

int TVerdanix::statusOnTime(long long sentUs, int commandBytes) {
  int status = waitStatus();
  // On a real line a status cannot be whole before the command and the status crossed it: one
  // that is was said earlier (a status that came twice) and is no answer to this command.
  if (status != 0 && !fasterThanLine_ && nowUs() < sentUs + lineTimeUs(commandBytes + 2)) {
    kw::logPrint("status -> it came before the command could have crossed the line\n");
    return 0;
  }
  return status;
}

int TVerdanix::confirmedStatus(int taken) {
  // Whatever came in front of the probe's answer came after the status taken. A command is
  // answered once: when the statuses seen differ, one of them belonged to another command (a
  // status sent twice, before or after the real one), and the command counts as unanswered.
  std::string seen;
  int failures = 0;
  for (int tries = 0; tries < 4; ++tries) {
    std::string front;
    Probe p = probe(&front);
    seen += front;
    if (p == Probe::Lost) return -1;
    if (p != Probe::Silent) {
      std::vector<int> statuses = statusesIn(seen);
      if (taken != 0) statuses.insert(statuses.begin(), taken);
      if (statuses.empty()) return 0;
      for (int st : statuses)
        if (st == 2) return 2;  // a write error ends the upload whichever command it answered
      for (int st : statuses)
        if (st != statuses.front()) {
          kw::logPrint("status -> the statuses seen for one command differ: it is asked again\n");
          return 0;
        }
      return statuses.front();
    }
    if (!settleLine(settleAfter(++failures))) return -1;
  }
  kw::logPrint("status -> the instrument's answers are out of step\n");
  return -1;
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
    // The probes that confirm the statuses: "WH" and, when the boot loader answers it (learnt
    // here, before anything is erased), "VE" in turn.
    nextProbe_ = 1;
    probeVersion_ = true;
    idReference_ = id_;
    versionReference_.clear();
    if (probe(nullptr) != Probe::InStep) {
      kw::logPrint("uploadFirmware -> the boot loader does not answer VE: the probes are WH alone\n");
      probeVersion_ = false;
      settleLine(100);  // whatever it said instead is no status of what follows
    }
    // A status that comes twice, or late, must not pass for the answer to the next command:
    // every status is confirmed by a probe after it, whose answer comes behind whatever else
    // the instrument still had to say.
    if (!programErase()) fail("The instrument did not erase its program memory.", "Error in command PE");
    const char* outOfStep = "The instrument's answers got out of step.";
    const int pages = (total + 255) / 256;
    bool failed = false;
    unsigned char bytes[258];
    for (int page = 0; page < pages && !failed; ++page) {
      int offset = page * 256, n = std::min(total - offset, 256);
      bytes[0] = static_cast<unsigned char>(page & 0xFF);
      // Bytes after the end of the image are those of erased flash.
      std::memset(bytes + 1, 0xFF, 256);
      std::memcpy(bytes + 1, image.data() + offset, size_t(n));
      unsigned char sum = 0;
      for (int i = 0; i <= 256; ++i) sum = static_cast<unsigned char>(sum + bytes[i]);
      bytes[257] = static_cast<unsigned char>(-sum);
      kw::logPrint("page %d crc %d\n", bytes[0], bytes[257]);
      bool written = false;
      for (int attempt = 0; attempt < 3 && !written && !failed; ++attempt) {
        long long sent = nowUs();
        sendCommand("PW");
        port_->send(bytes, 258);
        int status = confirmedStatus(statusOnTime(sent, 260));
        if (status < 0) fail(outOfStep, "uploadFirmware -> no probe in step after a page");
        if (status == 1) written = true;
        else if (status == 2) failed = true;
      }
      if (!written) failed = true;
      if (progress) progress(int(100.0 - double(total - std::min(total, offset + 256)) * 100.0 / double(total)));
    }
    if (failed) fail("The instrument did not take a page of the firmware.", "Error in upload firmware");
    long long sent = nowUs();
    sendCommand("PC");
    int committed = confirmedStatus(statusOnTime(sent, 2));
    if (committed < 0) fail(outOfStep, "uploadFirmware -> no probe in step after the commit");
    if (committed != 1) fail("The instrument did not take the new firmware.", "Error in command PC");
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
  std::string answer = who();
  if (kw::getToken(answer.c_str(), 2, "- ") != "Boot") return false;
  id_ = answer;
  return true;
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
  // Its status is confirmed by a probe like every status of the upload, with the probes the
  // upload has set up; nothing is purged before it, as what waits is the probe's to see.
  TPortLock lock(port_);
  kw::logPrint("PE\n");
  return sendCommand("PE") && confirmedStatus(waitStatus()) == 1;
}

}  // namespace verdanix
