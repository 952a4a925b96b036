#include "link/kwProbePair.h"

#include <algorithm>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "link/kwReplies.h"

namespace verdanix {

namespace {
bool startsWith(const std::string& s, const std::string& head) {
  return s.size() <= head.size() && head.compare(0, s.size(), s) == 0;
}

// A byte that an answer being learnt may hold: a version's digits and dots, an identification's
// printable characters.
bool answerChar(char ch, bool version) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return version ? (c >= '0' && c <= '9') || c == '.' : c >= 0x20 && c < 0x7F;
}

// Whether `front` can be what comes in front of a probe's answer: nothing, or with
// `statusesInFront` only whole statuses (zero bytes among them), at most a few.
bool validFront(const std::string& front, bool statusesInFront) {
  if (front.empty()) return true;
  std::string statuses;
  return statusesInFront && front.size() <= TProbePair::kMaxStatusFront && statusesIn(front, statuses);
}

// The same for a front that may still grow: whole statuses and the first letter of the next.
bool validFrontSoFar(const std::string& front, bool statusesInFront) {
  if (validFront(front, statusesInFront)) return true;
  if (!statusesInFront || front.size() >= TProbePair::kMaxStatusFront) return false;
  std::string letters;
  for (char c : front)
    if (c != 0) letters += c;
  return (letters.back() == 'O' || letters.back() == 'E') && validFront(front.substr(0, front.rfind(letters.back())), true);
}
}  // namespace

void TProbePair::start(const std::string& identification, const std::string& version) {
  id_ = identification;
  version_ = version;
  candidate_.clear();
  nextVersion_ = true;
  versionToo_ = true;
}

std::string TProbePair::busyText() const { return modelOf(id_) + "-Busy"; }

size_t TProbePair::longestText(bool version) const {
  const std::string known = expected(version);
  return known.empty() ? size_t(kMaxReplyText) : std::max(known.size(), busyText().size());
}

// Whether `tail`, the bytes after a front, can still become the probe's answer.
bool TProbePair::couldBecome(const std::string& tail, bool version) const {
  const std::string known = expected(version);
  if (known.empty()) {
    // An answer being learnt: its characters up to a zero byte, no longer than a text.
    if (tail.size() > size_t(kMaxReplyText) + 1) return false;
    for (size_t i = 0; i < tail.size(); ++i)
      if (!(answerChar(tail[i], version) || (tail[i] == '\0' && i + 1 == tail.size() && i > 0))) return false;
    return true;
  }
  return startsWith(tail, known + '\0') || (!version && startsWith(tail, busyText() + '\0'));
}

// How many bytes the answer may still take: one at a time while what came can still become a
// front and the answer; none once the answer is whole, or once it cannot become one.
size_t TProbePair::answerStep(const std::string& got, bool version, bool statusesInFront) const {
  if (got.empty()) return 1;
  bool couldGrow = false;
  const size_t frontLimit = statusesInFront ? std::min(got.size(), kMaxStatusFront) : 0;
  for (size_t i = 0; i <= frontLimit; ++i) {
    const std::string front = got.substr(0, i), tail = got.substr(i);
    if (tail.empty()) {
      couldGrow = couldGrow || validFrontSoFar(front, statusesInFront);
      continue;
    }
    if (!validFront(front, statusesInFront) || !couldBecome(tail, version)) continue;
    if (tail.back() == '\0') return 0;  // the answer is whole
    couldGrow = true;
  }
  return couldGrow ? 1 : 0;
}

TProbePair::Probe TProbePair::probe(TSerial* port, std::string* front, bool statusesInFront, int patienceMs) {
  const bool version = nextVersion_ && versionToo_;
  nextVersion_ = !version;
  lastTurnUs_ = -1;
  if (front) front->clear();
  std::string waited, got;
  const Probe p = port ? exchange(port, version, statusesInFront, patienceMs, waited, got, front) : Probe::Lost;
  if (p != Probe::InStep) {
    candidate_.clear();
    kw::logPrint("probe %s -> %s (%d bytes)\n", version ? "VE" : "WH",
                 p == Probe::Silent ? "no answer" : p == Probe::Busy ? "busy" : "not in step", int((waited + got).size()));
  }
  return p;
}

TProbePair::Probe TProbePair::exchange(TSerial* port, bool version, bool statusesInFront, int patienceMs,
                                       std::string& waited, std::string& got, std::string* front) {
  TLineReader reader(port);
  // What waited before the command is no part of its answer.
  const int queued = port->inQueue();
  if (queued < 0 || (queued > 0 && reader.readExact(waited, size_t(std::min<int>(queued, kMaxFront)), 0) == TLineReader::End::Lost))
    return Probe::Lost;
  const long long sent = TLineReader::nowUs();
  if (port->send(version ? "VE" : "WH", 2) != 2) return Probe::Lost;
  // The longest answer a probe reads: statuses in front of it, and its text (or a text being
  // learnt) with the zero byte.
  const size_t longest = (statusesInFront ? kMaxStatusFront : 0) + longestText(version) + 1;
  long long firstByte = -1;
  const int patience = patienceMs < 0 ? replyPatienceMs() : patienceMs;
  const TLineReader::End end = reader.read(got, longest, patience, [&](const std::string& g) {
    if (firstByte < 0 && !g.empty()) firstByte = TLineReader::nowUs();
    return answerStep(g, version, statusesInFront);
  });
  if (end == TLineReader::End::Lost) return Probe::Lost;
  if (end != TLineReader::End::Whole) {
    if (front) *front = waited + got;
    return (waited + got).empty() ? Probe::Silent : Probe::Damaged;  // part of an answer, or noise
  }
  const Probe p = judge(waited, got, version, statusesInFront, front);
  if (p == Probe::InStep) lastTurnUs_ = firstByte - sent;
  return p;
}

// Where the whole answer at the end of `got` begins, behind a front that may stand in front of
// it; npos when `got` ends with no answer.
size_t TProbePair::answerAt(const std::string& got, bool version, bool statusesInFront) const {
  if (got.empty() || got.back() != '\0') return std::string::npos;
  const size_t frontLimit = statusesInFront ? std::min(got.size() - 1, kMaxStatusFront) : 0;
  for (size_t i = 0; i <= frontLimit; ++i)
    if (validFront(got.substr(0, i), statusesInFront) && couldBecome(got.substr(i), version)) return i;
  return std::string::npos;
}

TProbePair::Probe TProbePair::judge(const std::string& waited, const std::string& got, bool version,
                                    bool statusesInFront, std::string* front) {
  if (front) *front = waited + got;
  const size_t i = answerAt(got, version, statusesInFront);
  if (i == std::string::npos) return Probe::Damaged;
  const std::string before = waited + got.substr(0, i), text = got.substr(i, got.size() - i - 1);
  if (front) *front = before;
  if (expected(version).empty()) return version && before.empty() ? learn(text) : Probe::Behind;
  if (!version && text != id_) return Probe::Busy;
  if (before.empty()) return Probe::InStep;
  kw::logPrint("probe %s -> %d bytes came in front of its answer\n", version ? "VE" : "WH", int(before.size()));
  return Probe::Behind;
}

// A version answer in step while the version is not known: it is taken once a second answer in
// step agrees with it.
TProbePair::Probe TProbePair::learn(const std::string& text) {
  if (candidate_.empty()) {
    candidate_ = text;
    return Probe::InStep;
  }
  if (candidate_ != text) {
    kw::logPrint("probe VE -> \"%s\" differs from \"%s\": the version is learnt again\n", text.c_str(), candidate_.c_str());
    return Probe::Damaged;
  }
  version_ = text;
  candidate_.clear();
  return Probe::InStep;
}

int statusCode(const std::string& s) { return s == "OK" ? 1 : s == "EW" ? 2 : s == "ER" ? 3 : 0; }

bool statusesIn(const std::string& bytes, std::string& statuses) {
  std::string letters;
  for (char c : bytes)
    if (c != 0) letters += c;
  statuses.clear();
  if (letters.size() % 2 != 0) return false;
  for (size_t i = 0; i < letters.size(); i += 2) {
    if (statusCode(letters.substr(i, 2)) == 0) return false;
    statuses += letters.substr(i, 2);
  }
  return true;
}

}  // namespace verdanix
