#include "link/kwInstrumentLine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"

namespace verdanix {

namespace {
constexpr int kDrainBoundMs = 5000;  // longest wait for a quiet line

long long nowMs() { return TLineReader::nowUs() / 1000; }

// The port lock for the length of a scope.
class TPortLock {
public:
  explicit TPortLock(TSerial* port) : port_(port) { port_->lock(); }
  ~TPortLock() { port_->ulock(); }
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;

private:
  TSerial* port_;
};
}  // namespace

bool TInstrumentLine::command(const char* twoLetters) { return port_ && port_->send(twoLetters, 2) == 2; }

TInstrumentLine::End TInstrumentLine::exchangeBlock(unsigned char* into, const TBlock& block) {
  if (!port_ || block.length < 1 || block.length > kMaxBlock) return End::Lost;
  TPortLock lock(port_);
  // Whatever waits before the request belongs to no reply of it: the request is not made.
  const int waiting = port_->inQueue();
  if (waiting < 0) return End::Lost;
  if (waiting > 0) {
    port_->purge();
    kw::logPrint("readBlock -> %d bytes before the request dropped\n", waiting);
    return End::Stray;
  }
  char text[32];
  std::snprintf(text, sizeof text, "MR%d:%d", block.start, block.start + block.length);
  const long long sent = nowMs();
  const int n = int(std::string(text).size()) + 1;
  if (port_->send(text, n) != n) return End::Lost;
  kw::logPrint("%s\n", text);
  std::string reply;
  long long firstByte = -1;
  TLineReader::End end = TLineReader(port_).read(reply, size_t(block.length) + 1, kReplyPatienceMs,
                                                 [&](const std::string& got) {
                                                   if (firstByte < 0 && !got.empty()) firstByte = nowMs();
                                                   return size_t(block.length) + 1 - got.size();
                                                 });
  command("OK");
  if (end == TLineReader::End::Lost) {
    kw::logPrint("Error in read: the port is lost\n");
    return End::Lost;
  }
  if (end != TLineReader::End::Whole) return shortReply(block, reply);
  unsigned char sum = 0;
  for (char c : reply) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
  if (sum != 0) {
    kw::logPrint("error in suma\n");
    return End::Damaged;
  }
  kw::logPrint("suma is ok\n");
  std::copy(reply.begin(), reply.end() - 1, into);
  turnaroundMs_ = std::max(turnaroundMs_, (firstByte < 0 ? nowMs() : firstByte) - sent);
  return End::Ok;
}

TInstrumentLine::End TInstrumentLine::shortReply(const TBlock& block, const std::string& reply) {
  if (!reply.empty()) kw::logPrint("Error in read: the reply took longer than its bound\n");
  if (int(reply.size()) < block.length) {
    kw::logPrint("Timeout in read byte\n");
    kw::logPrint("Error in read: required:%d != received:%d\n", block.length, int(reply.size()));
  } else {
    kw::logPrint("Timeout in read suma\n");
  }
  return reply.empty() ? End::Silent : End::Damaged;
}

TInstrumentLine::End TInstrumentLine::endOf(TProbePair::Probe p) {
  switch (p) {
    case TProbePair::Probe::InStep: return End::Ok;
    case TProbePair::Probe::Lost: return End::Lost;
    case TProbePair::Probe::Silent: return End::Silent;
    case TProbePair::Probe::Busy: return End::Busy;
    default: return End::Damaged;
  }
}

TInstrumentLine::End TInstrumentLine::bringInStep(int tries, int& failures) {
  for (int i = 0;; ++i) {
    const End end = endOf(probe());
    if (end == End::Ok || end == End::Lost || end == End::Busy) return end;
    if (i + 1 >= tries) return end;
    if (!settle(++failures)) return lost() ? End::Lost : End::Noisy;
  }
}

bool TInstrumentLine::settleLine(int quietMs) {
  const long long end = nowMs() + kDrainBoundMs;
  for (;;) {
    const int q = port_->inQueue();
    if (q < 0) return false;
    if (q > 0) {
      port_->purge();
      kw::logPrint("readBlock -> %d bytes on the line dropped\n", q);
    } else if (!port_->waitInput(quietMs, vx::kNoHandle, 1, false)) {
      // Quiet for the whole time, unless the port is lost; a byte that came just after the
      // wait ended is dropped and the line watched again.
      const int after = port_->inQueue();
      if (after <= 0) return after == 0;
    }
    if (nowMs() >= end) {
      kw::logPrint("Error in read: the line does not go quiet\n");
      return false;
    }
  }
}

bool TInstrumentLine::settle(int failures) {
  if (!port_) return false;
  // Long enough for what the instrument may still send: twice its slowest answer so far.
  const long long base = std::max<long long>(20, 2 * turnaroundMs_ + 20);
  return settleLine(int(std::min<long long>(base << std::clamp(failures - 1, 0, 2), 2000)));
}

int TInstrumentLine::readStatus() {
  if (!port_) return 0;
  std::string status;
  TLineReader(port_).readStatus(status, kStatusPatienceMs);
  kw::logPrint("OK: %s\n", status.c_str());
  return statusCode(status);
}

int TInstrumentLine::confirmedStatus() {
  std::string seen;  // the statuses read for the command, in order
  std::string first;
  TLineReader(port_).readStatus(first, kStatusPatienceMs);
  kw::logPrint("OK: %s\n", first.c_str());
  // Only statuses may come between a command and the probe behind its status.
  bool garbled = !statusesIn(first, seen);
  int failures = 0;
  for (int tries = 0; tries < 4; ++tries) {
    std::string front, statuses;
    const TProbePair::Probe p = probe(&front);
    if (p == TProbePair::Probe::Lost) return -1;
    if (statusesIn(front, statuses)) seen += statuses;
    else garbled = true;
    if (p == TProbePair::Probe::InStep || p == TProbePair::Probe::Behind) return judgeStatuses(seen, garbled);
    if (!settle(++failures)) return -1;
  }
  kw::logPrint("status -> the instrument's answers are out of step\n");
  return -1;
}

int TInstrumentLine::judgeStatuses(const std::string& seen, bool garbled) {
  if (garbled) {
    kw::logPrint("status -> bytes that are no status came with it: the command counts as unanswered\n");
    return 0;
  }
  if (seen.empty()) return 0;
  for (size_t i = 0; i < seen.size(); i += 2)
    if (statusCode(seen.substr(i, 2)) == 2) return 2;  // a write error ends the upload
  for (size_t i = 2; i < seen.size(); i += 2)
    if (seen.compare(i, 2, seen, 0, 2) != 0) {
      kw::logPrint("status -> the statuses seen for one command differ: it is asked again\n");
      return 0;
    }
  return statusCode(seen.substr(0, 2));
}

}  // namespace verdanix
