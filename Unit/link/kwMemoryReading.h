#pragma once
// One reading of the instrument's memory, in blocks between probes that are in step.
//
// The instrument answers in the order it was asked, so whatever is left of one answer (the
// checksum of a reply that a stray byte made look complete too early, a copy, a late reply)
// comes in front of the next answer. Blocks are read in runs between two probes (`TProbePair`):
// - every exchange of a run must be clean (`TInstrumentLine::exchangeBlock`); a byte too many
//   or too few anywhere in it leaves the stream out of step at the probe after it;
// - a run is taken only once a second probe is in step as well, so that a block whose end
//   looks like the next probe's answer (its leftover then passing for that answer) shows at the
//   probe after. On a calm line the second probe is the one after the next run; on a line that
//   failed lately, and after the last run, it follows at once;
// - when anything fails, the line calms down, a probe brings it back in step, and the blocks
//   since the last one taken are read again. After silence the block is asked again before a
//   probe is: its request ends with a zero byte, which ends a request the instrument may still
//   be taking in (one whose zero byte the line lost), where a probe has none. Runs start at 4
//   blocks and double up to 16 while the line behaves; after a failure they start at one
//   block and grow no longer than half the larger of the clean stretch before it and the one
//   since, so a line with bursts of noise loses little each time;
// - a block is asked at most 10 times, and 10 failures in a row end the reading.
// Waits decide nothing: they only let a troubled line calm down.
//
// A reading whose bytes another reading checks block by block (the download's check, where the
// blocks that two readings give differently are read a third time) needs no probes for that:
// from where it is checked, a block is taken on its own clean exchange, and after a failure the
// reading goes on from the block that failed. Where the check begins at the first damaged answer
// (the blocks read since the last ones taken), those of its blocks already exchanged cleanly and
// followed by another clean exchange are kept. A shift or a damage that this lets through shows
// as a difference between the readings.
#include <functional>
#include <string>
#include <vector>

#include "link/kwBlockPlan.h"
#include "link/kwInstrumentLine.h"

namespace verdanix {

// Progress of a transfer, 0 to 100; a note on what the line is doing ("" when nothing to say).
using TProgress = std::function<void(int percent)>;
using TNote = std::function<void(const std::string& text)>;

class TMemoryReading {
public:
  enum class State { Recovering, Reading, Confirming, Done, Failed };
  // Where another reading checks this one's bytes: nowhere, from the first damaged answer on (the
  // download reads the blocks from there a second time), or everywhere.
  enum class Checked { No, AfterDamage, Everywhere };

  TMemoryReading(TInstrumentLine& line, std::vector<TBlock> plan, unsigned char* buffer, int bufferStart);
  void setProgress(TProgress progress) { progress_ = std::move(progress); }
  void setNote(TNote note) { note_ = std::move(note); }
  void setChecked(Checked checked) { checked_ = checked; }

  // Reads every block of the plan into the buffer; false with the cause in `cause()`.
  bool run();
  State state() const { return state_; }
  const std::string& cause() const { return cause_; }
  // Requests made, for the log and the benchmarks.
  int requests() const { return requests_; }
  // Where the reading first saw a damaged answer: the start of the blocks read since the last
  // ones taken at that moment (-1 when it saw none). An 8-bit sum lets one damaged reply in 256
  // through, so on a line that has shown damage no block from there on is proof of itself: the
  // download reads them a second time.
  int damagedFrom() const { return damagedFrom_; }

  static constexpr int kBlockTries = 10;
  static constexpr int kFirstRun = 4;
  static constexpr int kMaxRun = 16;

private:
  TInstrumentLine& line_;
  const std::vector<TBlock> plan_;
  unsigned char* buffer_;
  const int bufferStart_;
  TProgress progress_;
  TNote note_;
  State state_ = State::Recovering;
  Checked checked_ = Checked::No;
  std::string cause_;

  int taken_ = 0;        // blocks taken for good: [0, taken_)
  int pendingEnd_ = -1;  // [taken_, pendingEnd_): read in step once, taken at the next probe in step
  int cleanTo_ = 0;      // [taken_, cleanTo_): exchanged cleanly since the last failure
  int run_ = kFirstRun;  // blocks of the next run
  int calm_ = 0;         // blocks exchanged cleanly since the last failure
  int lastCalm_ = -1;    // the clean stretch before the last failure (-1: none yet)
  int failures_ = 0;     // failures in a row
  int furthest_ = 0;     // bytes read so far, for the progress
  int requests_ = 0;
  int damagedFrom_ = -1;
  bool probeFirst_ = true;  // the next recovery brings the line in step by a probe
  bool calmFirst_ = true;   // ... and lets it calm down first
  bool requestsLost_ = false;  // a block request went unanswered
  bool askedAtOnce_ = false;   // the next request goes out at once after a wrong sum
  int failedBlock_ = -1;       // the block whose exchange failed last (-1: the last one was clean)
  int unconfirmed_ = -1;       // a block taken on such a request, until the exchange after it is clean
  int silentRequests_ = 0;  // block requests in a row that got no answer
  std::vector<int> asked_;  // requests of each block
  TInstrumentLine::End lastFailure_ = TInstrumentLine::End::Damaged;

  void recover();
  void readRun();
  void readChecked();
  // A failure in a reading that another checks: a block taken on a request asked at once after
  // a wrong sum goes back first.
  void unconfirmedBack(TInstrumentLine::End why, bool request);
  bool checkedHere() const { return checked_ == Checked::Everywhere || (checked_ == Checked::AfterDamage && damagedFrom_ >= 0); }
  bool ask(int b);
  void reached(const TBlock& block);
  void confirm();
  void takePending();
  // A failure of a block request (`request`) or of a probe.
  void fail(TInstrumentLine::End why, bool request);
  // How the line is brought back after that failure: calm first, probe first.
  void planRecovery(TInstrumentLine::End why, bool request);
  // The status bar's note while a block is asked again.
  void sayRetry(TInstrumentLine::End why);
  void failed(TInstrumentLine::End why);
  bool troubled() const { return lastCalm_ >= 0 && calm_ < 2 * kMaxRun; }
  int percent() const;
  void say(const std::string& text);
};

}  // namespace verdanix
