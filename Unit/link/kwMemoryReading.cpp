#include "link/kwMemoryReading.h"

#include <algorithm>

#include "core/kwUtils.h"

namespace verdanix {

using End = TInstrumentLine::End;

TMemoryReading::TMemoryReading(TInstrumentLine& line, std::vector<TBlock> plan, unsigned char* buffer, int bufferStart)
    : line_(line), plan_(std::move(plan)), buffer_(buffer), bufferStart_(bufferStart), asked_(plan_.size(), 0) {}

bool TMemoryReading::run() {
  state_ = plan_.empty() ? State::Done : State::Recovering;
  // Until the reading's first failure the patience is generous: on a clean line a slow answer is
  // not taken for a lost one.
  line_.setPace(TInstrumentLine::Pace::Reading);
  while (state_ != State::Done && state_ != State::Failed) {
    switch (state_) {
      case State::Recovering: recover(); break;
      case State::Reading: checkedHere() ? readChecked() : readRun(); break;
      case State::Confirming: confirm(); break;
      default: break;
    }
  }
  line_.setPace(TInstrumentLine::Pace::Full);
  say("");
  kw::logPrint("readMemory -> %d requests for %d blocks\n", requests_, int(plan_.size()));
  return state_ == State::Done;
}

// In step before the first block, and after a failure: the line calms down, and whatever it
// held goes in front of a probe. Where another reading checks the blocks, the next block is
// asked at once instead. After silence the block is asked again before a probe is: its request
// ends with a zero byte, which ends a command the instrument may still be taking in (one whose
// zero byte the line lost), where a probe has none.
void TMemoryReading::recover() {
  if (failures_ > 0 && calmFirst_ && !line_.settle(failures_)) return failed(line_.lost() ? End::Lost : End::Noisy);
  if (probeFirst_) {
    const End end = TInstrumentLine::endOf(line_.probe());
    if (end != End::Ok) return fail(end, false);
  }
  askedAtOnce_ = failures_ > 0 && lastFailure_ == End::BadSum && !calmFirst_ && !probeFirst_;
  state_ = State::Reading;
}

void TMemoryReading::readRun() {
  const int n = int(plan_.size());
  const int from = pendingEnd_ >= 0 ? pendingEnd_ : taken_;
  const int last = std::min(n, from + run_);
  for (int b = from; b < last; ++b) {
    if (!ask(b)) return failed(lastFailure_);
    const TBlock& block = plan_[size_t(b)];
    const End end = line_.exchangeBlock(buffer_ + (block.start - bufferStart_), block);
    failedBlock_ = end == End::Ok ? -1 : b;
    if (end != End::Ok) return fail(end, true);
    silentRequests_ = 0;
    ++calm_;
    cleanTo_ = b + 1;
    reached(block);
  }
  const End probe = TInstrumentLine::endOf(line_.probe());
  if (probe != End::Ok) return fail(probe, false);
  // The run before this one is in step at a second probe now.
  takePending();
  pendingEnd_ = last;
  const int cap = troubled() ? std::clamp(std::max(lastCalm_, calm_) / 2, 1, kMaxRun) : kMaxRun;
  run_ = std::min(run_ * 2, cap);
  state_ = troubled() || pendingEnd_ >= n ? State::Confirming : State::Reading;
}

// Where another reading checks the blocks: each is taken on its own clean exchange. A block asked
// again at once after its reply came whole with a wrong sum may not be: a stray byte in front of
// that reply made it whole before its end had come, and that end, still on its way, now stands in
// front of the same request's reply, which then reads with a right sum, turned round by its own
// end (another request's reply fits behind it only by chance, as behind any stray byte). So such a block is taken only once the exchange after it is clean, or a probe after the
// last block is in step; else it goes back, and the line calms down before it is asked again.
void TMemoryReading::readChecked() {
  for (int b = taken_; b < int(plan_.size()); ++b) {
    if (!ask(b)) return failed(lastFailure_);
    const TBlock& block = plan_[size_t(b)];
    const End end = line_.exchangeBlock(buffer_ + (block.start - bufferStart_), block);
    const bool again = askedAtOnce_ && b == failedBlock_;
    askedAtOnce_ = false;
    failedBlock_ = end == End::Ok ? -1 : b;
    if (end != End::Ok) return unconfirmedBack(end, true);
    silentRequests_ = 0;
    unconfirmed_ = again ? b : -1;
    taken_ = b + 1;
    if (failures_ > 0) say("");
    failures_ = 0;
    reached(block);
  }
  if (unconfirmed_ >= 0) {
    const End probe = TInstrumentLine::endOf(line_.probe());
    if (probe != End::Ok) return unconfirmedBack(probe, false);
    unconfirmed_ = -1;
  }
  state_ = State::Done;
}

void TMemoryReading::unconfirmedBack(End why, bool request) {
  const bool back = unconfirmed_ >= 0;
  if (back) {
    kw::logPrint("readMemory -> the block at %d, asked again at once, is read again after a calm\n", plan_[size_t(unconfirmed_)].start);
    taken_ = unconfirmed_;
    unconfirmed_ = -1;
  }
  fail(why, request);
  if (back) calmFirst_ = true;
}

// Whether block b may be asked once more (at most 10 times); it counts the request.
bool TMemoryReading::ask(int b) {
  if (asked_[size_t(b)] >= kBlockTries) return false;
  ++asked_[size_t(b)];
  ++requests_;
  return true;
}

void TMemoryReading::reached(const TBlock& block) {
  const int at = block.start + block.length - plan_.front().start;
  if (at <= furthest_) return;
  furthest_ = at;
  if (progress_) progress_(percent());
}

void TMemoryReading::confirm() {
  const End probe = TInstrumentLine::endOf(line_.probe());
  if (probe != End::Ok) return fail(probe, false);
  takePending();
  state_ = taken_ >= int(plan_.size()) ? State::Done : State::Reading;
}

void TMemoryReading::takePending() {
  if (pendingEnd_ < 0) return;
  if (failures_ > 0) say("");
  taken_ = pendingEnd_;
  pendingEnd_ = -1;
  failures_ = 0;
}

void TMemoryReading::fail(End why, bool request) {
  lastFailure_ = why;
  line_.setPace(TInstrumentLine::Pace::Troubled);
  if (why == End::Lost || why == End::Busy) return failed(why);
  // Something since the last block taken was no answer to its request: all of it is read again,
  // unless another reading checks it from here on. At the first damaged answer the check starts
  // at the blocks read since the last ones taken; those exchanged cleanly and followed by another
  // clean exchange are then as good as any block the reading takes from now on, each on its own
  // exchange, and are kept. The last one exchanged cleanly is read again: what failed after it
  // may be its own leftover.
  pendingEnd_ = -1;
  if (why != End::Silent && damagedFrom_ < 0) {
    damagedFrom_ = plan_[size_t(taken_)].start;
    if (checkedHere()) taken_ = std::max(taken_, cleanTo_ - 1);
  }
  cleanTo_ = taken_;
  const int from = plan_[size_t(taken_)].start;
  planRecovery(why, request);
  if (++failures_ >= kBlockTries) return failed(why);
  lastCalm_ = calm_;
  calm_ = 0;
  run_ = 1;
  kw::logPrint("readMemory -> the blocks from %d are read again\n", from);
  sayRetry(why);
  state_ = State::Recovering;
}

void TMemoryReading::planRecovery(End why, bool request) {
  const bool silentRequest = why == End::Silent && request;
  silentRequests_ = silentRequest ? silentRequests_ + 1 : 0;
  probeFirst_ = why == End::Silent ? silentRequests_ >= 3 : !checkedHere();
  // A whole reply with a wrong sum leaves nothing to come: where the blocks are checked, the
  // next request goes out at once (it finds the line quiet, or it is not made), unless the line
  // has shown that it damages what the program sends (a request went unanswered), where a
  // request sent into the same noise is lost too.
  if (silentRequest) requestsLost_ = true;
  calmFirst_ = !(why == End::BadSum && checkedHere() && !requestsLost_);
  // After silence a block request goes out again at once: nothing came that a calm would let
  // pass, and an answer that comes late waits before the request, which is then not made.
  if (silentRequest && !probeFirst_) calmFirst_ = false;
}

// The try shown is the next one of the two limits that ends the reading first: the block's own
// asks, or the failures in a row (probes that go unanswered count there too). It never passes
// the limit: a block asked as often as it may be ends the reading before it is asked again.
void TMemoryReading::sayRetry(End why) {
  const int nextTry = std::max(asked_[size_t(taken_)], failures_) + 1;
  if (nextTry > kBlockTries) return;
  std::string text = "A damaged answer from the instrument: asking again";
  if (why == End::Silent)
    kw::formatString(text, "No answer from the instrument: asking again (try %d of %d)", nextTry, kBlockTries);
  say(text);
}

void TMemoryReading::failed(End why) {
  state_ = State::Failed;
  const int p = percent();
  switch (why) {
    case End::Lost: kw::formatString(cause_, "The connection to the instrument was lost at %d%%.", p); break;
    case End::Silent: cause_ = "The instrument did not answer."; break;
    case End::Busy: kw::formatString(cause_, "The instrument was busy measuring at %d%%.", p); break;
    case End::Noisy:
    case End::Stray: kw::formatString(cause_, "The line to the instrument did not go quiet at %d%%.", p); break;
    default: kw::formatString(cause_, "The instrument's answers stayed damaged at %d%%.", p); break;
  }
}

int TMemoryReading::percent() const {
  if (plan_.empty()) return 100;
  const long long total = plan_.back().start + plan_.back().length - plan_.front().start;
  return int((long long)furthest_ * 100 / total);
}

void TMemoryReading::say(const std::string& text) {
  if (note_) note_(text);
}

}  // namespace verdanix
