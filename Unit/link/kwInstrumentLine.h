#pragma once
// The exchanges of a download or an upload with the instrument: a block request and its reply,
// the probes that keep them in step, a status confirmed by the probe behind it, and the calm a
// troubled line is given before the next probe.
#include <string>

#include "link/kwBlockPlan.h"
#include "link/kwProbePair.h"
#include "link/kwSerial.h"

namespace verdanix {

class TInstrumentLine {
public:
  // How one exchange ended. Stray: bytes waited on the line before the request; Noisy: the line
  // did not go quiet; Busy: the instrument answered that it is measuring.
  enum class End { Ok, Lost, Silent, Damaged, Stray, Noisy, Busy };

  explicit TInstrumentLine(TSerial* port) : port_(port) {}

  // One block request ("MR" with the block's start and end) and its reply, the data and their
  // checksum: Ok only for exactly that many bytes with a right sum and nothing before the
  // request. The "OK" after it is always sent.
  End exchangeBlock(unsigned char* into, const TBlock& block);
  // The next probe of the pair, `front` getting what came in front of its answer.
  TProbePair::Probe probe(std::string* front = nullptr) { return probes_.probe(port_, front); }
  TProbePair& probes() { return probes_; }
  // Probes until one is in step, calming the line after each that is not; at most `tries`
  // probes. Ok, or how the last probe ended.
  End bringInStep(int tries, int& failures);
  // Lets a troubled line calm down after `failures` failures in a row: it waits until the line
  // has been quiet for a while (longer after more failures), dropping what comes. False when
  // it does not go quiet or is lost.
  bool settle(int failures);
  // A status read and then confirmed by the probe behind it: what comes in front of the probe's
  // answer came after the status read. A command is answered once, so differing statuses mean
  // that one was another command's: 0 then, as for none. 1 "OK", 2 "EW", 3 "ER"; -1 when no
  // probe comes back in step.
  int confirmedStatus();
  // The status of a command just sent, not confirmed (1, 2, 3 or 0).
  int readStatus();
  bool command(const char* twoLetters);
  bool lost() const { return !port_ || port_->inQueue() < 0; }
  // The end that a probe's outcome means for an exchange.
  static End endOf(TProbePair::Probe p);

  // How long a reply may take to start and go on, and how long a status may take.
  static constexpr int kReplyPatienceMs = 2000;
  static constexpr int kStatusPatienceMs = 20000;

private:
  TSerial* port_;
  TProbePair probes_;
  long long turnaroundMs_ = 0;  // the slowest start of a clean reply so far
  bool settleLine(int quietMs);
  static End shortReply(const TBlock& block, const std::string& reply);
  static int judgeStatuses(const std::string& seen, bool garbled);
};

}  // namespace verdanix
