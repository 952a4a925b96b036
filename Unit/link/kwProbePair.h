#pragma once
// The probes that keep an exchange with the instrument in step: commands whose answers are
// known, "WH" (the identification) and "VE" (the version), sent in turn so that a late answer
// of one cannot pass for the next. A probe is in step when its answer comes with nothing in
// front of it; bytes that waited on the line before its command are in front of it too.
//
// A probe is judged as soon as what came can no longer become its answer: the known text and
// its zero byte (or a busy instrument's identification), with nothing in front of it or, behind
// a status, only statuses. A damaged answer therefore costs its own line time, never the whole
// patience.
#include <string>

#include "link/kwSerial.h"

namespace verdanix {

class TProbePair {
public:
  // InStep: the answer alone; Behind: the answer whole, with something in front of it (the line
  // is in step after it); Damaged: no answer, but bytes that cannot be one (the line is not in
  // step); Silent: nothing came; Busy: the instrument says it is measuring.
  enum class Probe { InStep, Behind, Damaged, Silent, Lost, Busy };

  // The answers expected from now on. An empty version is learnt from two "VE" answers in step
  // that agree, with the "WH" between them in step too (VE, WH, VE); until then a "VE" answer
  // that reads as a version counts as in step. The first probe is "VE": the watch's last "WH"
  // may still be on its way.
  void start(const std::string& identification, const std::string& version);
  // Probes with "WH" alone from now on (a boot loader that does not answer "VE").
  void identificationOnly() { versionToo_ = false; }
  bool versionKnown() const { return !version_.empty(); }
  // Whether the answers are known, so that a probe can bring the line in step.
  bool known() const { return !id_.empty(); }
  // The probes' answers' turnaround: from the command to the first byte of the last answer in
  // step (-1 when it was not in step).
  long long lastTurnUs() const { return lastTurnUs_; }

  // Sends the next probe and reads its answer; `front` gets what came in front of it. With
  // `statusesInFront`, statuses (of the command before) may come in front of the answer and are
  // read as part of it; else anything in front makes the probe Damaged or Behind.
  // `patienceMs` is how long the answer may take to start (-1: the reply time-out).
  Probe probe(TSerial* port, std::string* front, bool statusesInFront = false, int patienceMs = -1);

  // The longest a probe reads of what waited on the line before its command, and the most bytes
  // of statuses it takes in front of its answer.
  static constexpr size_t kMaxFront = 4096;
  static constexpr size_t kMaxStatusFront = 16;

private:
  bool nextVersion_ = true;
  bool versionToo_ = true;
  std::string id_, version_;
  std::string candidate_;  // a version answer in step, not yet confirmed by a second one
  long long lastTurnUs_ = -1;

  // The answers the probe may end with: its known text (or none while it is learnt), and for
  // "WH" a busy instrument's identification.
  std::string expected(bool version) const { return version ? version_ : id_; }
  std::string busyText() const;
  size_t longestText(bool version) const;
  size_t answerStep(const std::string& got, bool version, bool statusesInFront) const;
  bool couldBecome(const std::string& tail, bool version) const;
  size_t answerAt(const std::string& got, bool version, bool statusesInFront) const;
  Probe exchange(TSerial* port, bool version, bool statusesInFront, int patienceMs, std::string& waited, std::string& got,
                 std::string* front);
  Probe judge(const std::string& waited, const std::string& got, bool version, bool statusesInFront, std::string* front);
  Probe learn(const std::string& text);
};

// The statuses ("OK" 1, "EW" 2, "ER" 3) that `bytes` are made of, in their order; zero bytes are
// no part of a status. False when the bytes are anything else than statuses.
bool statusesIn(const std::string& bytes, std::string& statuses);
int statusCode(const std::string& twoLetters);

}  // namespace verdanix
