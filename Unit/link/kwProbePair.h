#pragma once
// The probes that keep an exchange with the instrument in step: commands whose answers are
// known, "WH" (the identification) and "VE" (the version), sent in turn so that a late answer
// of one cannot pass for the next. A probe is in step when its answer comes with nothing in
// front of it; bytes that waited on the line before its command are in front of it too.
#include <string>

#include "link/kwSerial.h"

namespace verdanix {

class TProbePair {
public:
  enum class Probe { InStep, Behind, Silent, Lost, Busy };

  // The answers expected from now on; an empty version is learnt from the first "VE" answer
  // that is in step and reads as a version. The first probe is "VE": the watch's last "WH" may
  // still be on its way.
  void start(const std::string& identification, const std::string& version);
  // Probes with "WH" alone from now on (a boot loader that does not answer "VE").
  void identificationOnly() { versionToo_ = false; }
  bool versionKnown() const { return !version_.empty(); }

  // Sends the next probe and reads its answer; `front` gets what came in front of it.
  Probe probe(TSerial* port, std::string* front);

  // The longest a probe reads before it gives up on its answer.
  static constexpr size_t kMaxFront = 4096;

private:
  bool nextVersion_ = true;
  bool versionToo_ = true;
  std::string id_, version_;

  size_t answerStep(const std::string& got, bool version) const;
  Probe judge(const std::string& waited, const std::string& got, bool version, std::string* front);
};

// The statuses ("OK" 1, "EW" 2, "ER" 3) that `bytes` are made of, in their order; zero bytes are
// no part of a status. False when the bytes are anything else than statuses.
bool statusesIn(const std::string& bytes, std::string& statuses);
int statusCode(const std::string& twoLetters);

}  // namespace verdanix
