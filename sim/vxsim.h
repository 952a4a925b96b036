// vxsim: a simulated instrument on a pseudo-terminal.
//
// The simulator owns a pty pair, publishes the slave path (optionally through a symlink) and
// answers the instrument's serial commands on its own thread. It is written on its own, with
// no code shared with the program's protocol side, so that a misunderstanding of the wire
// cannot hide on both ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxsim {

using Bytes = std::vector<std::uint8_t>;

enum class Mode { Normal, Boot };

// What the simulator answers at a line speed other than the one it is set to.
enum class WrongSpeed { Garbage, Silence };

// What a burst of the line's noise does to the bytes that cross the line in it.
enum class NoiseModel {
  Every,    // each byte becomes another byte (never the same one)
  Spot,     // only the first byte in each `noiseSpotMs` of the burst (from its start) becomes
            // another byte; the rest pass
  Random,   // each byte is replaced by a random byte (it may keep its value)
  KeepSum,  // adversarial: the bytes are paired in order within each reply, +d on the first
            // and -d on the second (d != 0 mod 256), so the reply's 8-bit sum holds; an odd
            // one left is paired with the reply's next byte, in a burst or not, and the
            // reply's last byte passes unchanged when it would be left without a partner
};

struct Options {
  std::string linkPath;                       // symlink to the slave; empty: none
  std::string identity = "Verdanix-0001";     // "WH" in normal mode
  std::string busyIdentity = "Verdanix-Busy"; // "WH" while measuring
  std::string bootIdentity = "Verdanix-Boot"; // "WH" in the boot loader
  std::string version = "1.3.1.6";            // "VE": generation 13, record format 16
  std::string bootVersion;                    // "VE" in the boot loader; empty: as `version`
  Bytes image;                                // memory image ("ML" is its length)
  int memSize = 65536;                        // "MS"
  bool answerMemSize = true;                  // false: "MS" stays unanswered
  Bytes calibrationTable;                     // "CT" reply bytes; empty: the built-in table
  Bytes description;                          // "DI" reply bytes; empty: built from the model
  std::string descriptionVariant;             // of the built-in description, see below
  Bytes protocols;                            // "GP" reply bytes; empty: the built-in list
  int onlySpeed = 0;                          // baud; 0 answers at every speed
  WrongSpeed wrongSpeed = WrongSpeed::Garbage;
  int garbageBytes = 4;                       // bytes of garbage per input chunk
  bool pace = false;                          // the line's rate both ways: replies go out in
                                              // 8-16 byte chunks, and what the program sends
                                              // is taken in when it would have crossed the line
  int turnaroundMs = 0;                       // the instrument's pause before every reply
  int adapterLatencyMs = -1;                  // >= 0, with `pace`: a USB adapter hands the
                                              // bytes on in packets of up to 62, when one is
                                              // full or this long after its first byte came
  int jitterMs = 0;                           // with `pace`: up to this much more between chunks
  int noisePeriodMs = 0;                      // > 0: a noisy line; every this long from the
  int noiseBurstMs = 0;                       // start a burst of this long garbles each byte
                                              // the instrument sends that crosses the line in
                                              // it (by its line time when paced)
  NoiseModel noiseModel = NoiseModel::Every;  // what a burst does to those bytes
  int noiseSpotMs = 3;                        // NoiseModel::Spot: one byte every this long
  bool noiseCommands = false;                 // the bursts garble what the program sends too
                                              // (by its line time when paced, else on arrival)
  bool startInBoot = false;
  int restartQuietMs = 400;                   // input dropped after "RB"/"RN"
  int reenumerateMs = -1;                     // >= 0: pty removed for this long on a restart
  int eraseDelayMs = 200;                     // "ME" and "PE"
  int measureMs = 2000;                       // busy time after "RP"
  bool clockRuns = true;                      // false: the clock stands still (tests)
  std::string transcriptPath;                 // also write the transcript to this file
  std::uint32_t seed = 1;                     // garbage bytes and random faults
};

// One injected failure. It applies to commands named `command` ("*" for any), lets `skip`
// matching commands pass first, then applies to the next `count` ones (-1: for ever).
struct Fault {
  enum class Kind {
    Silence,   // the command is ignored: no reply, no effect ("RB" then stays normal)
    Reply,     // reply with `text` instead (a text reply gets its zero byte appended);
               // a status command answered other than "OK" has no effect
    Checksum,  // "MR": checksum + `value` (default 1)
    Cut,       // send only the first `after` bytes of the reply
    Gap,       // pause `ms` after `after` bytes of the reply
    Late,      // the first byte of the reply comes `ms` late
    Extra,     // `value` non-zero bytes follow the reply
    NoSum,     // "MR": the checksum byte is withheld
    CtCut,     // "CT": the reply ends after the first entry's Version text
    Busy,      // a measuring period of `ms` starts at this command
    Endless,   // a stream of non-zero bytes instead of the reply, until the next input
    HangUp,    // after `after` bytes of the reply the pty is closed; with `ms` > 0 a new
               // one appears under the same link that much later
    Copy,      // the reply is sent once more, `ms` after it went out (on the idle line), or
               // with `atNext` `ms` after the next command came in, ahead of that one's reply
    Stray,     // the byte `value` comes just before the reply
    SumPause,  // a pause of `ms` before the reply's last byte (a block's checksum)
    Trickle,   // the reply goes out one byte every `ms`, until the next input
    Swap,      // "MR": the first two neighbouring data bytes from `after` on that differ change
               // places; the sum still holds
    KeepSum,   // "MR": data byte `after` + `value` (default 1) and the next one - `value`, so the
               // sum still holds (the last two data bytes when the block is shorter; a block of
               // one byte is left as it is); `value` 0 mod 256 is refused
  };
  std::string command = "*";
  Kind kind = Kind::Silence;
  int skip = 0;
  int count = 1;
  long address = -1;       // "MR": only blocks that start here; -1 any
  double probability = 1;  // < 1: applies at random (seeded), counts only when it applies
  int after = 0;
  int ms = 0;
  int value = 1;
  bool atNext = false;  // Copy: "at=next" (else "at=reply")
  std::string text;
};

// Parses "CMD:KIND[:key=value,...]", e.g. "MR:checksum:address=256,count=3",
// "WH:reply:text=Foo-12", "MR:hangup:after=100". Throws std::invalid_argument.
Fault parseFault(const std::string& text);

// Parses the noise of a line, "PERIOD:BURST[:MODEL]" in ms with 0 < BURST <= PERIOD and MODEL
// "every" (the default), "spot=MS" ("spot": 3 ms), "random" or "keepsum", into `options`
// (noisePeriodMs, noiseBurstMs, noiseModel, noiseSpotMs). Throws std::invalid_argument.
void parseNoise(const std::string& text, Options& options);

struct TranscriptEntry {
  double seconds = 0;          // since start
  std::int64_t wallMs = 0;     // milliseconds since the epoch
  std::string command;         // the command bytes as received; empty for an event
                               // (line opened or closed, hang-up, measurement done, ...)
  Bytes reply;                 // the reply bytes scheduled for it
  int speed = 0;               // line speed when it arrived
  std::string note;            // faults applied, ignored input, ...
};

// Version texts of the instrument kinds the program knows: "g11", "g12", "g13" and
// "unsupported" (record format 17). Throws std::invalid_argument on another name.
std::string versionForProfile(const std::string& profile);
// A generation-13 version text for record formats 10 to 19 ("1.3.x.y").
std::string versionForRecordFormat(int format);

// Built-in content.
Bytes demoImage(int measurements);                  // 15-byte measurements from 2024-05-17
Bytes builtinCalibrationTable();
Bytes builtinProtocols();
// The built-in description with a clock; `variant` "" (the normal one), "bad-month",
// "feb30", "bad-state", "no-items". `settings` ("DS" code -> decimal value) overrides the
// states and values of the switch "LD", the values "BR" and "GN" and the choice "MO".
Bytes builtinDescription(const std::string& variant, const std::tm& clock,
                         const std::map<std::string, std::string>& settings = {});
Bytes measurementRecord(const std::tm& when, int fo, int ft);

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty and starts serving; returns the slave path. Throws std::runtime_error.
  std::string start(const Options& options);
  void stop();
  bool running() const;

  std::string slavePath() const;  // changes after a re-enumeration
  int ptyGeneration() const;      // 1 after start, +1 per re-enumeration

  void injectFault(const Fault& fault);
  void clearFaults();
  // How often the injected faults of this command and kind applied so far.
  int faultsApplied(const std::string& command, Fault::Kind kind) const;
  // Bytes of replies the line's noise changed so far, and the bursts that changed any.
  long noiseBytes() const;
  int noiseBursts() const;
  // The same for what the program sent (with Options::noiseCommands).
  long noiseCommandBytes() const;
  int noiseCommandBursts() const;
  // What the program wrote, as it wrote it (before the line's noise), since the start or the
  // last clearProgramBytes(); the newest 16 MiB of it.
  Bytes programBytes() const;
  void clearProgramBytes();
  void setBusy(int ms);
  void setImage(const Bytes& image);

  std::vector<TranscriptEntry> transcript() const;
  std::vector<std::string> commands() const;  // the command bytes, in order
  // Waits until `pred` holds, re-checked after every change of the simulator's state.
  bool waitFor(const std::function<bool(const Simulator&)>& pred, int timeoutMs) const;
  bool waitForCommands(std::size_t n, int timeoutMs) const;

  Mode mode() const;
  bool busy() const;
  bool hungUp() const;
  int lineOpens() const;   // opens of the slave by the other side
  int lineCloses() const;  // and its closes; each close ends an exclusive use
  Bytes memory() const;
  Bytes firmware() const;                      // the image committed by the last "PC"
  std::string version() const;
  std::map<std::string, std::string> settings() const;  // "DS" codes and values
  std::tm clock() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace vxsim
