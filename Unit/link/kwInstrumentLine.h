#pragma once
// The exchanges of a download or an upload with the instrument: a block request and its reply,
// the probes that keep them in step, a status confirmed by the probe behind it, and the calm a
// troubled line is given before the next probe.
//
// One rule holds for every command: none goes out while bytes wait on the line. What waits is
// no answer of the command; it is dropped, and the line is brought in step by a probe before
// the command is sent (`sendCommand`; zero bytes alone, which pad a text, are only dropped). A
// block request that finds bytes waiting is not made at all: the reading counts it as a
// failure and brings the line in step itself.
//
// Waits decide nothing but when to ask again. While a memory is read (where a block is cheaply
// asked again), how long the instrument has to start an answer follows its own recent answers:
// three times the slowest of the latest, at least half a second until the reading's first
// failure, twice as long from the third silence in a row on, up to the full patience;
// elsewhere it has its full patience. The calm after a failure follows its recent answers too. An answer that comes
// later than that is dropped by the calm or shows in front of the next probe's answer.
#include <array>
#include <string>

#include "link/kwBlockPlan.h"
#include "link/kwProbePair.h"
#include "link/kwSerial.h"

namespace verdanix {

class TInstrumentLine {
public:
  // How one exchange ended. Damaged: a reply too short or not in step; BadSum: a whole reply
  // whose sum is wrong (nothing of it is still to come); Stray: bytes waited on the line before
  // the request; Noisy: the line did not go quiet; Busy: the instrument answered that it is
  // measuring.
  enum class End { Ok, Lost, Silent, Damaged, BadSum, Stray, Noisy, Busy };

  explicit TInstrumentLine(TSerial* port) : port_(port) {}

  // One block request ("MR" with the block's start and end) and its reply, the data and their
  // checksum: Ok only for exactly that many bytes with a right sum and nothing waiting before
  // the request (Stray, the request not made). The "OK" after it is always sent.
  End exchangeBlock(unsigned char* into, const TBlock& block);
  // Sends a command once nothing waits on the line: what waits is dropped and the line brought
  // in step by a probe first, or by a calm alone (`kCalmFirst`: a query of what a probe would
  // need to know, or while the probes' answers are not known). Ok when it went out; else how
  // bringing the line in step ended.
  enum TBringing { kProbeFirst, kCalmFirst };
  End sendCommand(const void* bytes, int n, TBringing how = kProbeFirst);
  End sendCommand(const char* twoLetters) { return sendCommand(twoLetters, 2); }
  // The next probe of the pair, `front` getting what came in front of its answer.
  TProbePair::Probe probe(std::string* front = nullptr, bool statusesInFront = false);
  TProbePair& probes() { return probes_; }
  // Probes until one is in step, calming the line after each that is not; at most `tries`
  // probes. Ok, or how the last probe ended.
  End bringInStep(int tries, int& failures);
  // Lets a troubled line calm down after `failures` failures in a row: it waits until the line
  // has been quiet for a while (longer after more failures), dropping what comes. False when
  // it does not go quiet (within 5 s, or the line time of the longest answer) or is lost.
  bool settle(int failures);
  // The longest answer the instrument may give now (bytes; 0 when no longer one than usual): a
  // block reply of its whole memory, while the memory is read.
  void setLongestAnswer(long long bytes) { longestAnswer_ = bytes; }
  // A status read and then confirmed by the probe behind it: what comes in front of the probe's
  // answer came after the status read. A command is answered once, so differing statuses mean
  // that one was another command's: 0 then, as for none or for bytes that are no status. 1
  // "OK", 2 "EW", 3 "ER"; -1 when no probe comes back in step. The line is in step afterwards
  // unless the result is -1.
  int confirmedStatus();
  // The status of a command just sent, not confirmed (1, 2, 3 or 0).
  int readStatus();
  bool lost() const { return !port_ || port_->inQueue() < 0; }
  // The end that a probe's outcome means for an exchange.
  static End endOf(TProbePair::Probe p);

  // How long a reply may take to start at most, and how long a status may take.
  static constexpr int kReplyPatienceMs = 2000;
  static constexpr int kStatusPatienceMs = 20000;
  // How many times a command's line is brought in step before it gives up.
  static constexpr int kCommandTries = 4;

  // How long the next block reply and the next probe's answer may take to start, and the calm
  // after `failures` failures in a row (ms).
  int blockPatienceMs() const;
  int probePatienceMs() const;
  // How the patience is set: in full (no memory is read), while a memory is read, and while it
  // is read after its first failure.
  enum class Pace { Full, Reading, Troubled };
  void setPace(Pace pace) { pace_ = pace; }
  int calmMs(int failures) const;

private:
  TSerial* port_;
  TProbePair probes_;
  // The turnarounds of the latest clean answers (from the command to their first byte, ms),
  // and how many exchanges since the last clean answer got no answer at all.
  std::array<long long, 8> turns_{};
  size_t turnCount_ = 0;
  int silentInRow_ = 0;
  Pace pace_ = Pace::Full;
  long long longestAnswer_ = 0;

  // Drops what waits on the line (Stray; `zerosOnly`, when given, tells whether it was only
  // zero bytes); Ok when nothing waits.
  End clearLine(const char* before, bool* zerosOnly);
  bool settleLine(int quietMs);
  void noteTurn(long long ms);
  void noteSilence() { ++silentInRow_; }
  long long recentTurnMs() const;
  int patienceMs(int most) const;
  static End shortReply(const TBlock& block, const std::string& reply);
  static int judgeStatuses(const std::string& seen, bool garbled);
};

}  // namespace verdanix
