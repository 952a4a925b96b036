#include "link/kwInstrumentLine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "link/kwReplies.h"

namespace verdanix {

namespace {
constexpr int kDrainBoundMs = 5000;  // longest wait for a quiet line, at least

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

// ------------------------------------------------------------------ waits

void TInstrumentLine::noteTurn(long long ms) {
  turns_[turnCount_++ % turns_.size()] = std::max(0LL, ms);
  silentInRow_ = 0;
}

long long TInstrumentLine::recentTurnMs() const {
  const size_t n = std::min(turnCount_, turns_.size());
  return n == 0 ? -1 : *std::max_element(turns_.begin(), turns_.begin() + long(n));
}

int TInstrumentLine::patienceMs(int most) const {
  const long long turn = recentTurnMs();
  if (pace_ == Pace::Full || turn < 0) return most;
  // Three times the slowest of the latest answers; a line that has not failed in this reading
  // gives half a second at least, so that a slow answer on a clean line is not taken for a lost
  // one. Twice that from the third silence in a row on (one or two silences on a noisy line are
  // no sign of a slow instrument), up to `most`.
  const long long least = pace_ == Pace::Troubled ? 60 : 500;
  const long long patience = std::max(least, 3 * turn + 30) << std::clamp(silentInRow_ - 2, 0, 8);
  return int(std::min<long long>(patience, most));
}

int TInstrumentLine::blockPatienceMs() const { return patienceMs(kReplyPatienceMs); }
int TInstrumentLine::probePatienceMs() const { return patienceMs(verdanix::replyPatienceMs()); }

int TInstrumentLine::calmMs(int failures) const {
  // Long enough for what the instrument may still send: twice its slowest latest answer.
  const long long base = std::max<long long>(20, 2 * std::max(0LL, recentTurnMs()) + 20);
  return int(std::min<long long>(base << std::clamp(failures - 1, 0, 2), 2000));
}

// ------------------------------------------------------------------ commands

TInstrumentLine::End TInstrumentLine::clearLine(const char* before, bool* zerosOnly) {
  const int waiting = port_->inQueue();
  if (waiting < 0) return End::Lost;
  if (waiting == 0) return End::Ok;
  if (zerosOnly) {
    std::string bytes;
    if (TLineReader(port_).readExact(bytes, size_t(std::min(waiting, 4096)), 0) == TLineReader::End::Lost) return End::Lost;
    *zerosOnly = bytes.find_first_not_of('\0') == std::string::npos;
  }
  port_->purge();
  kw::logPrint("%s -> %d bytes waiting on the line dropped\n", before, waiting);
  return End::Stray;
}

TInstrumentLine::End TInstrumentLine::sendCommand(const void* bytes, int n, TBringing how) {
  if (!port_) return End::Lost;
  const std::string name(static_cast<const char*>(bytes), size_t(std::min(n, 2)));
  TPortLock lock(port_);
  int failures = 0;
  for (int tries = 0;; ++tries) {
    bool zerosOnly = false;
    const End clear = clearLine(name.c_str(), &zerosOnly);
    // Zero bytes alone (what pads a text) are dropped, and no status is made of them.
    if (clear == End::Ok || (clear == End::Stray && zerosOnly)) break;
    if (clear == End::Lost) return End::Lost;
    if (tries >= kCommandTries) return End::Noisy;
    End inStep = End::Ok;
    if (how == kProbeFirst && probes_.known())
      inStep = bringInStep(kCommandTries, failures);
    else if (!settle(++failures))
      inStep = lost() ? End::Lost : End::Noisy;
    if (inStep != End::Ok) return inStep;
  }
  return port_->send(bytes, n) == n ? End::Ok : End::Lost;
}

TInstrumentLine::End TInstrumentLine::exchangeBlock(unsigned char* into, const TBlock& block) {
  if (!port_ || block.length < 1 || block.length > kMaxBlock) return End::Lost;
  TPortLock lock(port_);
  // Whatever waits before the request belongs to no reply of it: the request is not made.
  if (const End clear = clearLine("MR", nullptr); clear != End::Ok) return clear;
  char text[32];
  std::snprintf(text, sizeof text, "MR%d:%d", block.start, block.end());
  const int n = int(std::string(text).size()) + 1;
  const int patience = blockPatienceMs();
  const long long sent = nowMs();
  if (port_->send(text, n) != n) return End::Lost;
  kw::logPrint("%s\n", text);
  std::string reply;
  long long firstByte = -1, lastByte = -1;
  TLineReader::End end = TLineReader(port_).read(reply, size_t(block.length) + 1, patience, [&](const std::string& got) {
    if (firstByte < 0 && !got.empty()) firstByte = nowMs();
    if (!got.empty()) lastByte = nowMs();
    return size_t(block.length) + 1 - got.size();
  });
  port_->send("OK", 2);
  if (end == TLineReader::End::Lost) {
    kw::logPrint("Error in read: the port is lost\n");
    return End::Lost;
  }
  // A reply that is not whole within its bound counts as a silence does: a line slower than its
  // rate (a pause before the checksum, bytes spread out) gets a longer patience from the third
  // in a row on, as a slow instrument does.
  if (end != TLineReader::End::Whole) noteSilence();
  if (end != TLineReader::End::Whole) return shortReply(block, reply);
  unsigned char sum = 0;
  for (char c : reply) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
  if (sum != 0) {
    kw::logPrint("error in suma\n");
    return End::BadSum;
  }
  kw::logPrint("suma is ok\n");
  std::copy(reply.begin(), reply.end() - 1, into);
  // The turn is how long the reply took past its own line time: its start, or its pauses.
  noteTurn(std::max(firstByte - sent, lastByte - sent - lineTimeUs(port_, (long long)reply.size()) / 1000));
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

// ------------------------------------------------------------------ probes

TProbePair::Probe TInstrumentLine::probe(std::string* front, bool statusesInFront) {
  const TProbePair::Probe p = probes_.probe(port_, front, statusesInFront, probePatienceMs());
  if (p == TProbePair::Probe::InStep) noteTurn(probes_.lastTurnUs() / 1000);
  else if (p == TProbePair::Probe::Silent) noteSilence();
  return p;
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
  // The line may carry the longest answer the instrument can give: a request the line changed
  // into one for a long range is answered in full.
  const long long end = nowMs() + std::max<long long>(kDrainBoundMs, lineTimeUs(port_, longestAnswer_) / 1000 + 1000);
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

bool TInstrumentLine::settle(int failures) { return port_ && settleLine(calmMs(failures)); }

// ------------------------------------------------------------------ statuses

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
  for (int tries = 0; tries < kCommandTries; ++tries) {
    std::string front, statuses;
    const TProbePair::Probe p = probe(&front, true);
    if (p == TProbePair::Probe::Lost) return -1;
    if (statusesIn(front, statuses)) seen += statuses;
    else garbled = true;
    if (p == TProbePair::Probe::InStep || p == TProbePair::Probe::Behind) return judgeStatuses(seen, garbled);
    // No answer in step: what came may be the rest of a status, or noise; the line is calmed and
    // probed again, and a command whose status could not be told is sent again.
    if (p == TProbePair::Probe::Damaged) garbled = true;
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
