#include "link/kwProbePair.h"

#include <algorithm>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "link/kwReplies.h"

namespace verdanix {

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The last text of `got` (up to its closing zero byte).
std::string lastText(const std::string& got) {
  size_t end = got.size() - 1, begin = got.rfind('\0', end == 0 ? 0 : end - 1);
  begin = begin == std::string::npos || begin >= end ? 0 : begin + 1;
  return got.substr(begin, end - begin);
}

bool readsAsAnswer(const std::string& text, bool version) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [version](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return version ? (c >= '0' && c <= '9') || c == '.' : c >= 0x20 && c < 0x7F;
  });
}
}  // namespace

void TProbePair::start(const std::string& identification, const std::string& version) {
  id_ = identification;
  version_ = version;
  nextVersion_ = true;
  versionToo_ = true;
}

// How many bytes the answer may still take: one at a time up to a zero byte that ends it (the
// known text, any text while none is known, or a busy instrument's identification), as what
// follows the answer is the next exchange's.
size_t TProbePair::answerStep(const std::string& got, bool version) const {
  if (got.empty() || got.back() != '\0') return 1;
  const std::string& expected = version ? version_ : id_;
  if (expected.empty() || endsWith(got, expected + '\0')) return 0;
  const std::string text = lastText(got);
  return !version && hasBusyField(text) && modelOf(text) == modelOf(id_) ? 0 : 1;
}

TProbePair::Probe TProbePair::probe(TSerial* port, std::string* front) {
  const bool version = nextVersion_ && versionToo_;
  nextVersion_ = !version;
  if (front) front->clear();
  if (!port) return Probe::Lost;
  TLineReader reader(port);
  // What waited before the command is no part of its answer.
  std::string waited;
  const int queued = port->inQueue();
  if (queued < 0) return Probe::Lost;
  if (queued > 0 && reader.readExact(waited, size_t(std::min<int>(queued, kMaxFront)), 0) == TLineReader::End::Lost)
    return Probe::Lost;
  if (port->send(version ? "VE" : "WH", 2) != 2) return Probe::Lost;
  std::string got;
  const TLineReader::End end =
      reader.read(got, kMaxFront, replyPatienceMs(), [&](const std::string& g) { return answerStep(g, version); });
  if (end == TLineReader::End::Lost) return Probe::Lost;
  if (end == TLineReader::End::Whole) return judge(waited, got, version, front);
  kw::logPrint("probe %s -> no answer (%d bytes)\n", version ? "VE" : "WH", int(got.size()));
  if (front) *front = waited + got;
  return Probe::Silent;
}

TProbePair::Probe TProbePair::judge(const std::string& waited, const std::string& got, bool version,
                                    std::string* front) {
  const std::string& expected = version ? version_ : id_;
  const std::string ending = expected + '\0';
  // The answer is the known text when it came (whatever came before it, even ending like it,
  // is in front of it); else the last text, which is learnt or tells that the instrument is busy.
  const bool known = !expected.empty() && endsWith(got, ending);
  const std::string text = known ? expected : lastText(got);
  const std::string before = waited + got.substr(0, got.size() - text.size() - 1);
  if (front) *front = before;
  if (expected.empty()) {
    // Learnt from an answer that came with nothing in front of it and reads as one.
    if (!before.empty() || !readsAsAnswer(text, version)) return Probe::Behind;
    version_ = text;
    return Probe::InStep;
  }
  if (!known) return Probe::Busy;
  if (!before.empty()) {
    kw::logPrint("probe %s -> %d bytes came in front of its answer\n", version ? "VE" : "WH", int(before.size()));
    return Probe::Behind;
  }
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
