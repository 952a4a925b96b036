// The port side of the instrument protocol against a far end on a pseudo-terminal that the fuzz
// input drives: the memory size and last address ("MS", "ML", text replies), the calibration
// table, the download with its checksummed blocks in runs between probes ("VE" first, then "WH"
// and "VE" in turn; a run is taken once the probe after the next run is in step, the last one
// once a second probe is, and all since the last block taken is read again when a probe is out
// of step), the download as the program runs it (verdanix::TDownloadJob: output.bin first, a
// second reading from the first damaged answer on, or of it all before an erase, a third of the
// blocks where two differ, a fresh "ML", the erase only on verified bytes), and the firmware
// upload: the boot loader's answer to "VE" learnt before "PE", every status ("PE", each page,
// "PC") confirmed by a probe after it (statuses that differ ask the command again), the restart
// and the identification after it. Any crash, hang, leak or sanitizer report is a fault;
// failed exchanges are expected.
//
// The far end answers a command only when the input says so: silence is a marker of the input,
// never a timer, and every pause is one the input gives (bounded, so that runs stay short).
// The line is hung up only on purpose: when the scripted answers are used up, when a command
// whose status the program would wait for gets none, or when the input asks for it; in each
// case only once the line has been quiet for kQuietMs (so the last answer is read first). An
// input that has run for kDeadlineMs loses its line, so that none outlasts the fuzzer's
// time-out.
//
// Input
//   byte 0  generation 11 + b % 3, record format 10 + (b / 3) % 8 (17 is not supported)
//   byte 1  bit 0: the download erases the memory after it, as the program does with "erase
//           after download" on (a second reading, a third where two differ, a fresh "ML",
//           "ME"); bit 1: a firmware upload; bit 2: the instrument is in its boot loader from the
//           start (no download); bits 3 to 5: the line setting (kLineSettings: 0 the usual
//           57600 8N1, 6 one that does not apply, 7 one a reopen refuses); bit 7: the far end
//           is an instrument (else a script)
//   byte 2  the firmware image: 4 x b bytes (0: an empty image)
//
// A script (bit 7 clear): every command that gets answers ("OK", "RB" and "RN" get none) takes
// the next answer: a byte h, then for h < 0xC0 the answer's length (a byte; 255: two more
// bytes, least significant first) and its bytes.
//   h 0x00-0x3F  the answer at once
//   h 0x40-0x7F  the answer after (h & 63) x 5 ms
//   h 0x80-0xBF  the answer in two parts: a byte k after the length byte(s) and before the
//                answer's bytes; the first k bytes at once, the rest (h & 63) x 5 ms later
//   h 0xC0       silence: no answer to this command
//   h 0xC1       a copy of the answer given before
//   h 0xC2       the line hangs up
//   h 0xC3-0xFF  no answer, as 0xC0
//
// An instrument (bit 7 set): it keeps a memory and answers every command as an instrument
// does; faults of the input apply to its replies in turn (every command that has a reply takes
// the next fault; once they are used up, replies are plain).
//   byte 3       the number of faults n, then n faults of two bytes (k, v), p = k >> 4:
//     k & 15 = 0   none
//              1   the reply after v ms
//              2   the reply with a gap of (p + 1) x 16 ms after byte v (at most before its
//                  last byte: a late checksum)
//              3   silence (a status command: the line then hangs up)
//              4   only the first v bytes of the reply (fewer than two of a status: the line
//                  then hangs up)
//              5   byte v of the reply (modulo its length) changed by p + 1: a wrong sum
//              6   the byte v just before the reply (a stray byte)
//              7   the byte v after the reply, p x 16 ms after it
//              8   the reply once more, v ms after it (a copy on the idle line)
//              9   the reply once more, v ms after the next command with a reply came in,
//                  ahead of that one's reply (a copy after the next request)
//             10   the reply after the program's patience (2100 ms for a block or a status,
//                  1100 ms for a text)
//             11   the reply in pieces of (v & 31) + 1 bytes, (p + 1) ms apart (300 ms in all
//                  at most)
//             12   a status command is refused ("ER", no effect); else none
//             13   a status command fails to write ("EW", no effect); else none
//             14   the line hangs up after v bytes of the reply (all of it: once quiet)
//             15   none
//                Silence, a cut reply and a late one cost the program its patience: only the
//                first two of them in an input apply.
//   then         the memory: its length (two bytes, least significant first, at most 4096)
//                and its bytes (missing ones are 0xFF)
//   The instrument answers "WH" with "Verdanix-0001", "VE" with the version of byte 0 (its
//   boot loader with "0.9.0.1"), "MS" with 8192, "ML" with the memory's
//   length, "CT" with a table of two entries, "MR<s>:<e>" with its bytes (0xFF past the
//   memory) and their checksum, "ME" by erasing ("OK"), "RB" by restarting into its boot
//   loader, which answers "WH" with "Verdanix-Boot", "PE", "PW" (the page counter and the sum
//   must hold) and "PC" with "OK" (the other mode answers these "ER"), and "RN" by restarting
//   into its program when a commit came after the last "PE".
//   What the download shows and writes to output.bin must be its memory byte for byte (0xFF
//   past it, up to the last address the program took), but for bytes where no two readings
//   agree, which the report names; and an upload that succeeds must have committed the image.
//
// The download's outcome, from either far end: the bytes it shows (a record's, or an image that
// makes none) are as long as the last address taken and are what output.bin holds, and there is
// no output.bin without them; "ME" reaches the far end only after bytes that make a record were
// shown, none of them named as damaged, and when the report says nothing, "ME" was sent (to an
// instrument: its memory is gone). From an instrument, an erased memory was the bytes shown,
// all of it.
//
// fuzz/instrumentPort_seeds.py writes the seeds in fuzz/corpus/instrumentPort_fuzz;
// VX_FUZZ_LOG=path writes the program's log of the runs to path (to see what an input does). The
// download's output.bin goes to a folder of the fuzzer's own under TMPDIR, removed when it ends;
// a broken promise is said on stderr ("instrumentPort_fuzz: ...") before the trap.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/kwRecords.h"
#include "link/kwSerial.h"
#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "link/kwDownload.h"
#include "link/kwVxDevice.h"

namespace {

constexpr long long kQuietMs = 60;       // quiet line before a hang-up
constexpr long long kDeadlineMs = 6000;  // an input that runs this long loses its line
constexpr int kMaxMemory = 4096;
constexpr int kMemSize = 8192;
constexpr char kBootVersion[] = "0.9.0.1";  // "VE" in the boot loader

long long nowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The line settings an input can choose: both forms, the modem-line keys, speeds that change
// the line times the program allows for. A pseudo-terminal keeps 8 data bits without parity
// (it takes other bits only on the first open of its line: the last setting reaches a reopen
// that fails); software flow control is left out, as it would eat bytes of the instrument's
// binary replies.
const char* const kLineSettings[8] = {
    "baud=57600 parity=N data=8 stop=1",
    "9600,n,8,1",
    "baud=19200 parity=N data=8 stop=2 dtr=off rts=hs xon=off",
    "baud=115200 parity=n data=8 stop=1 dtr=hs rts=tg to=off odsr=on octs=off idsr=off",
    "BAUD=38400 Parity=N Data=8 Stop=1 rts=off dtr=on",
    "921600,N",
    "baud=57601 parity=N data=8 stop=1",
    "38400,e,7,2",
};

bool isStatusCommand(const std::string& name) { return name == "ME" || name == "PE" || name == "PW" || name == "PC"; }

// The input, read byte by byte; missing bytes read as `missing`.
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  int byte(int missing = 0) { return p_ < end_ ? *p_++ : missing; }
  std::string bytes(size_t n) {
    n = std::min(n, size_t(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  size_t left() const { return size_t(end_ - p_); }

private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The master side of the line: output scheduled at given times (in order of time, then of
// scheduling), the commands framed from what the program sends ("MR" and the online commands
// to a zero byte, "PW" with its page, every other pair on its own), and the hang-ups.
class FarEnd {
public:
  explicit FarEnd(int master) : master_(master), start_(nowUs()), lastActivity_(start_) {}
  virtual ~FarEnd() {
    stop();
    if (master_ >= 0) ::close(master_);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

protected:
  // A complete command of the program; runs on the far end's thread.
  virtual void command(const std::string& name, const std::string& bytes) = 0;

  long long now() const { return nowUs(); }
  // Output at `atUs`; `reply` output keeps the order of replies (one comes only after the one
  // before). A chunk with `hangUp` closes the line once it is due.
  void schedule(long long atUs, std::string bytes, bool reply, bool hangUp = false) {
    if (reply) {
      atUs = std::max(atUs, replyEnd_);
      replyEnd_ = atUs;
    }
    Chunk c{atUs, std::move(bytes), hangUp};
    auto at = std::upper_bound(out_.begin(), out_.end(), c.at, [](long long t, const Chunk& x) { return t < x.at; });
    out_.insert(at, std::move(c));
  }
  // The time the next reply can start, `delayUs` from now at the earliest.
  long long replyAt(long long delayUs) const { return std::max(now() + delayUs, replyEnd_); }
  void hangUpWhenQuiet() { hangPending_ = true; }
  // The far end restarts: what it was still to send is lost.
  void restart() {
    out_.clear();
    replyEnd_ = 0;
  }

private:
  struct Chunk {
    long long at;
    std::string bytes;
    bool hangUp;
  };

  void hangUp() {
    if (master_ < 0) return;
    ::close(master_);  // the line is lost: everything still waiting fails at once
    master_ = -1;
  }
  // Writes the output that is due; false once the line was hung up.
  bool flush() {
    while (!out_.empty() && out_.front().at <= now()) {
      Chunk& c = out_.front();
      if (c.hangUp) {
        hangUp();
        return false;
      }
      ssize_t n = c.bytes.empty() ? 0 : ::write(master_, c.bytes.data(), c.bytes.size());
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // the line is full
      lastActivity_ = now();
      if (n > 0 && size_t(n) < c.bytes.size()) {
        c.bytes.erase(0, size_t(n));
        return true;
      }
      out_.pop_front();  // written (or lost while the program had the line closed)
    }
    return true;
  }
  bool complete() const {
    if (in_.size() < 2) return false;
    std::string name = in_.substr(0, 2);
    if (name == "MR" || name == "DI" || name == "GP" || name == "DS" || name == "RP")
      return in_.find('\0', 2) != std::string::npos;
    if (name == "PW") return in_.size() >= 260;
    return true;
  }
  size_t length() const {
    std::string name = in_.substr(0, 2);
    if (name == "MR" || name == "DI" || name == "GP" || name == "DS" || name == "RP") return in_.find('\0', 2) + 1;
    if (name == "PW") return 260;
    return 2;
  }
  void run() {
    while (!stop_ && master_ >= 0) {
      if (now() - start_ >= kDeadlineMs * 1000) {
        hangUp();
        break;
      }
      if (!flush()) break;
      if (hangPending_ && out_.empty() && now() - lastActivity_ >= kQuietMs * 1000) {
        hangUp();
        break;
      }
      int timeout = 5;
      if (!out_.empty()) timeout = int(std::clamp<long long>((out_.front().at - now() + 999) / 1000, 0, 5));
      pollfd p{master_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout);
      if (rc <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR)) ::poll(nullptr, 0, 1);  // the program reopens its side
        continue;
      }
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        ::poll(nullptr, 0, 1);  // the program's side is closed for a moment
        continue;
      }
      lastActivity_ = now();
      in_.append(buf, size_t(n));
      while (complete()) {
        std::string name = in_.substr(0, 2);
        size_t k = length();
        std::string bytes = in_.substr(0, k);
        in_.erase(0, k);
        command(name, bytes);
      }
      if (in_.size() > 4096) in_.clear();
    }
  }

  int master_;
  long long start_;
  long long lastActivity_;
  long long replyEnd_ = 0;
  bool hangPending_ = false;
  std::deque<Chunk> out_;
  std::string in_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------------ a script of answers

struct Answer {
  int how = 0;
  size_t split = 0;
  std::string bytes;
};

std::vector<Answer> readAnswers(Reader& in) {
  std::vector<Answer> answers;
  while (!in.done() && answers.size() < 4096) {
    Answer a;
    a.how = in.byte();
    if (a.how < 0xC0) {
      size_t n = size_t(in.byte());
      if (n == 255) {
        n = size_t(in.byte());
        n |= size_t(in.byte()) << 8;
      }
      if (a.how >= 0x80) a.split = size_t(in.byte());
      a.bytes = in.bytes(n);
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

class ScriptedEnd : public FarEnd {
public:
  ScriptedEnd(int master, std::vector<Answer> answers) : FarEnd(master), answers_(std::move(answers)) {
    if (answers_.empty()) hangUpWhenQuiet();
    start();
  }
  ~ScriptedEnd() override { stop(); }

  // After stop(): whether the program sent "ME".
  bool heardErase() const { return heardErase_; }

private:
  void command(const std::string& name, const std::string&) override {
    if (name == "ME") heardErase_ = true;
    if (name == "OK" || name == "RB" || name == "RN") return;  // the acknowledgement and the restarts
    if (next_ >= answers_.size()) return;
    const Answer& a = answers_[next_++];
    std::string sent;
    if (a.how < 0xC0) {
      long long pause = (a.how & 63) * 5000LL;
      sent = a.bytes;
      if (a.how < 0x40) {
        schedule(replyAt(0), sent, true);
      } else if (a.how < 0x80) {
        schedule(replyAt(pause), sent, true);
      } else {
        size_t k = std::min(a.split, sent.size());
        long long at = replyAt(0);
        schedule(at, sent.substr(0, k), true);
        schedule(at + pause, sent.substr(k), true);
      }
      previous_ = sent;
    } else if (a.how == 0xC1) {
      sent = previous_;
      schedule(replyAt(0), sent, true);
    } else if (a.how == 0xC2) {
      hangUpWhenQuiet();
    }
    // The program waits 20 s for a status; one that cannot come ends the line instead.
    if (isStatusCommand(name) && sent.size() < 2) hangUpWhenQuiet();
    if (next_ >= answers_.size()) hangUpWhenQuiet();
  }

  std::vector<Answer> answers_;
  size_t next_ = 0;
  std::string previous_;
  bool heardErase_ = false;
};

// ------------------------------------------------------------------ a little instrument

struct Fault {
  int kind = 0;
  int value = 0;
};

std::string calibrationTable() {
  std::string t;
  auto text = [&t](const char* s) { t.append(s, std::strlen(s) + 1); };
  auto floats = [&t](std::initializer_list<float> v) {
    for (float f : v) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 0; i < 4; ++i) t += char((bits >> (8 * i)) & 0xFF);
    }
  };
  t += char(1);
  for (const char* s : {"Wheat", "Leaf", "N", "Verdanix", "1.0"}) text(s);
  t += char(1);
  floats({1.0f, 0.5f, 0.25f, 0.0f});
  t += char(2);
  for (const char* s : {"Barley", "Leaf", "N", "Verdanix", "1.1"}) text(s);
  t += char(2);
  floats({-2.5f, 12.0f, 0.0f, 1.0f});
  t += char(0);
  return t;
}

class Instrument : public FarEnd {
public:
  Instrument(int master, std::vector<Fault> faults, std::string memory, bool boot, std::string version)
      : FarEnd(master), faults_(std::move(faults)), memory_(std::move(memory)), version_(std::move(version)), boot_(boot) {
    start();
  }
  ~Instrument() override { stop(); }

  // After stop(): what the instrument committed last; whether an "ME" erased its memory.
  bool committed() const { return committed_; }
  bool erased() const { return erased_; }
  const std::string& firmware() const { return firmware_; }

private:
  Fault nextFault() {
    if (next_ >= faults_.size()) return {};
    Fault f = faults_[next_++];
    int k = f.kind & 15;
    if (k == 3 || k == 4 || k == 10) {
      if (costly_ >= 2) return {};
      ++costly_;
    }
    return f;
  }

  void command(const std::string& name, const std::string& bytes) override {
    if (name == "OK") return;
    if (name == "RB") {
      if (!boot_) {
        restart();
        copy_.clear();
      }
      boot_ = true;
      return;
    }
    if (name == "RN") {
      restart();
      copy_.clear();
      if (boot_ && committed_) boot_ = false;
      return;
    }
    std::string reply;
    int patienceMs = 1100;
    std::string status;  // a status command: its status when it works
    if (name == "WH") {
      reply = boot_ ? "Verdanix-Boot" : "Verdanix-0001";
      reply += '\0';
    } else if (name == "VE") {
      reply = (boot_ ? std::string(kBootVersion) : version_) + '\0';
    } else if (name == "MS") {
      reply = std::to_string(kMemSize) + '\0';
    } else if (name == "ML") {
      reply = std::to_string(memory_.size()) + '\0';
    } else if (name == "CT") {
      reply = calibrationTable();
    } else if (name == "MR") {
      int s = 0, e = 0;
      if (std::sscanf(bytes.c_str() + 2, "%d:%d", &s, &e) != 2 || s < 0 || e <= s || e - s > 256) return;
      unsigned char sum = 0;
      for (int a = s; a < e; ++a) {
        char c = a < int(memory_.size()) ? memory_[size_t(a)] : char(0xFF);
        reply += c;
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
      }
      reply += char(static_cast<unsigned char>(-sum));
      patienceMs = 2100;
    } else if (name == "ME" || name == "PE" || name == "PC") {
      status = boot_ == (name != "ME") ? "OK" : "ER";
      patienceMs = 2100;
    } else if (name == "PW") {
      unsigned char sum = 0;
      for (size_t i = 2; i < bytes.size(); ++i) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(bytes[i]));
      bool fits = boot_ && sum == 0 && static_cast<unsigned char>(bytes[2]) == (pages_.size() & 0xFF);
      status = fits ? "OK" : "ER";
      patienceMs = 2100;
    } else {
      return;  // nothing else is asked here
    }
    Fault f = nextFault();
    const int kind = f.kind & 15, p = f.kind >> 4, v = f.value;
    if (!status.empty()) {
      if (kind == 12) status = "ER";
      if (kind == 13) status = "EW";
      // A status command that gets no reply takes no effect either.
      if (status == "OK" && kind != 3) {
        if (name == "ME") {
          memory_.clear();
          erased_ = true;
        }
        if (name == "PE") {
          pages_.clear();
          committed_ = false;
        }
        if (name == "PW") pages_.push_back(bytes.substr(3, 256));
        if (name == "PC") {
          firmware_.clear();
          for (const std::string& page : pages_) firmware_ += page;
          committed_ = true;
        }
      }
      reply = status;
    }
    // A copy that was to come ahead of this reply.
    if (!copy_.empty()) {
      long long at = replyAt(copyMs_ * 1000LL);
      schedule(at, copy_, true);
      copy_.clear();
    }
    const size_t n = reply.size();
    const bool isStatus = !status.empty();
    switch (kind) {
      case 1: schedule(replyAt(v * 1000LL), reply, true); break;
      case 2: {
        size_t k = std::min(size_t(v), n - 1);
        long long at = replyAt(0);
        schedule(at, reply.substr(0, k), true);
        schedule(at + (p + 1) * 16000LL, reply.substr(k), true);
        break;
      }
      case 3:
        if (isStatus) hangUpWhenQuiet();
        break;
      case 4: {
        size_t k = std::min(size_t(v), n - 1);
        schedule(replyAt(0), reply.substr(0, k), true);
        if (isStatus && k < 2) hangUpWhenQuiet();
        break;
      }
      case 5:
        reply[size_t(v) % n] = char(static_cast<unsigned char>(reply[size_t(v) % n]) + p + 1);
        schedule(replyAt(0), reply, true);
        break;
      case 6: schedule(replyAt(0), char(v) + reply, true); break;
      case 7: {
        long long at = replyAt(0);
        schedule(at, reply, true);
        schedule(at + p * 16000LL, std::string(1, char(v)), false);
        break;
      }
      case 8: {
        long long at = replyAt(0);
        schedule(at, reply, true);
        schedule(at + v * 1000LL, reply, false);
        break;
      }
      case 9:
        schedule(replyAt(0), reply, true);
        copy_ = reply;
        copyMs_ = v;
        break;
      case 10: schedule(replyAt(patienceMs * 1000LL), reply, true); break;
      case 11: {
        size_t piece = size_t(v & 31) + 1, pieces = (n + piece - 1) / piece;
        long long gap = std::min<long long>((p + 1) * 1000LL, 300000LL / std::max<size_t>(pieces, 1));
        long long at = replyAt(0);
        for (size_t i = 0; i < pieces; ++i) schedule(at + gap * (long long)i, reply.substr(i * piece, piece), true);
        break;
      }
      case 14:
        if (size_t(v) < n) {
          long long at = replyAt(0);
          schedule(at, reply.substr(0, size_t(v)), true);
          schedule(at, std::string(), true, true);
        } else {
          schedule(replyAt(0), reply, true);
          hangUpWhenQuiet();
        }
        break;
      default: schedule(replyAt(0), reply, true); break;
    }
  }

  std::vector<Fault> faults_;
  size_t next_ = 0;
  int costly_ = 0;
  std::string memory_;
  std::string version_;  // "VE" in the program
  bool boot_;
  std::vector<std::string> pages_;
  std::string firmware_;
  bool committed_ = false;
  bool erased_ = false;
  std::string copy_;
  int copyMs_ = 0;
};

// Whether `bytes` are those an instrument with `memory` sends for their range from 0, but for
// the blocks of `damaged`.
bool sameAsMemory(const std::string& bytes, const std::string& memory,
                  const std::vector<verdanix::TBlock>& damaged = {}) {
  size_t k = 0;  // the first of `damaged` that does not end before i (they come in order)
  for (size_t i = 0; i < bytes.size(); ++i) {
    while (k < damaged.size() && size_t(damaged[k].start + damaged[k].length) <= i) ++k;
    if (k < damaged.size() && size_t(damaged[k].start) <= i) continue;
    char want = i < memory.size() ? memory[i] : char(0xFF);
    if (bytes[i] != want) return false;
  }
  return true;
}

// A broken promise: said, then trapped.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "instrumentPort_fuzz: %s\n", what);
  kw::flushLog();
  __builtin_trap();
}

// The folder of the download's output.bin, the fuzzer's own; removed when it ends.
std::string gFolder, gOutput;
void removeOutput() {
  ::unlink(gOutput.c_str());
  ::rmdir(gFolder.c_str());
}

// What a download left: the bytes it shows (a record's, or those of an image that makes none),
// output.bin, and what the user is told after them.
struct Shown {
  bool gave = false;
  bool record = false;  // the bytes make a record
  std::string bytes;
  bool saved = false;  // output.bin is there
  std::string file;
  std::string report;
  std::vector<verdanix::TBlock> damaged;
};

Shown downloadAndMaybeErase(verdanix::TVerdanix& device, bool erase) {
  ::unlink(gOutput.c_str());
  verdanix::TDownloadJob job(device, gOutput);
  // The gauge: 0 to 100; with the erase on, the reading and its check as halves, never back.
  int percent = 0;
  verdanix::TVxData* record = job.run(
      [&percent, erase](int p) {
        if (p < 0 || p > 100 || (erase && p < percent)) broken("the gauge went back or past 100");
        percent = p;
      },
      erase);
  Shown d;
  if (record) {
    d.gave = d.record = true;
    d.bytes.assign(reinterpret_cast<const char*>(record->image), size_t(record->length));
    record->release();
  } else if (!device.unreadImage().empty()) {
    d.gave = true;
    d.bytes.assign(device.unreadImage().begin(), device.unreadImage().end());
  }
  std::ifstream file(gOutput, std::ios::binary);
  d.saved = bool(file);
  if (d.saved) d.file.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  d.report = job.report();
  d.damaged = job.damaged();
  kw::logPrint("fuzz: %s%s\n", d.gave ? "bytes shown" : "no bytes", d.report.empty() ? "" : ", with a report");
  return d;
}

// Where the download's outcome breaks its promise (see the top): `last` is the last address the
// program took before it, `erased` whether the far end's memory was erased (a script: whether it
// heard "ME"), `memory` the instrument's (null for a script).
void judge(const Shown& d, int last, bool eraseAsked, bool erased, const std::string* memory) {
  if (d.saved != d.gave) broken(d.saved ? "output.bin written, no bytes shown" : "bytes shown, no output.bin");
  if (d.gave && int(d.bytes.size()) != last) broken("the bytes shown are not as long as the last address taken");
  if (d.gave && d.file != d.bytes) broken("output.bin holds other bytes than those shown");
  if (memory && !sameAsMemory(d.bytes, *memory, d.damaged)) broken("wrong bytes shown as good");
  const bool named = d.report.find("o two readings agree on bytes") != std::string::npos;
  const bool notErased = d.report.find("memory was not erased") != std::string::npos;
  if (!d.damaged.empty() && !named) broken("bytes no two readings agree on, not named");
  if (!d.damaged.empty() && erased) broken("erased with bytes no two readings agree on");
  if (!eraseAsked && (erased || notErased)) broken("an erase that was not asked for");
  if (erased) {
    const bool unconfirmed = d.report.find("did not confirm the erase") != std::string::npos;
    if (!d.gave) broken("erased after a download that failed");
    if (!d.record) broken("erased bytes that make no record");
    if (!d.report.empty() && !unconfirmed) broken("erased, and said not to be");
    if (memory && d.bytes != *memory) broken("erased a memory that is not the bytes shown");
  }
  if (eraseAsked && d.gave && d.report.empty() && !erased) broken("said erased, not erased");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 200000) return 0;
  static bool once = [] {
    verdanix::TVerdanix::reconnectDelayMs = 1;
    verdanix::setReplyTimeout(1);
    if (const char* log = std::getenv("VX_FUZZ_LOG")) kw::openLogFile(log);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/instrumentPort_fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("instrumentPort_fuzz: a folder for output.bin");
      std::abort();
    }
    gFolder = pattern;
    gOutput = pattern + "/output.bin";
    std::atexit(removeOutput);
    return true;
  }();
  (void)once;
  Reader in(data, size);
  const int b0 = in.byte(), steps = in.byte(), firmwareBytes = 4 * in.byte();
  const int generation = 11 + b0 % 3, format = 10 + (b0 / 3) % 8;
  const std::string version = "1." + std::to_string(generation - 10) + ".1." + std::to_string(format - 10);
  const bool erase = steps & 1, upload = steps & 2, bootStart = steps & 4, instrument = steps & 0x80;
  const char* lineSetting = kLineSettings[(steps >> 3) & 7];

  std::vector<Answer> answers;
  std::vector<Fault> faults;
  std::string memory;
  if (instrument) {
    int n = in.byte();
    for (int i = 0; i < n; ++i) {
      Fault f;
      f.kind = in.byte();
      f.value = in.byte();
      faults.push_back(f);
    }
    int length = in.byte();
    length |= in.byte() << 8;
    length = std::min(length, kMaxMemory);
    memory = in.bytes(size_t(length));
    memory.resize(size_t(length), char(0xFF));
  } else {
    answers = readAnswers(in);
  }
  std::string firmware(size_t(firmwareBytes), '\0');
  for (int i = 0; i < firmwareBytes; ++i) firmware[size_t(i)] = char((i * 7 + i / 256 + b0) & 0xFF);

  int master = -1, slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return 0;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  {
    Instrument* box = nullptr;
    std::unique_ptr<FarEnd> far;
    if (instrument) {
      box = new Instrument(master, faults, memory, bootStart, version);
      far.reset(box);
    } else {
      far = std::make_unique<ScriptedEnd>(master, std::move(answers));
    }
    verdanix::TSerial port;
    bool uploaded = false;
    Shown shown;
    int last = 0;
    bool downloaded = false;
    if (port.open(name, lineSetting)) {
      ::close(slave);  // the program's side alone keeps the line open now
      slave = -1;
      verdanix::TVerdanix device(&port, bootStart ? "Verdanix-Boot" : "Verdanix-0001", version);
      last = device.memLast();
      device.setNote([](const std::string&) {});  // the status bar's notes, as the program has them
      if (!bootStart) {
        shown = downloadAndMaybeErase(device, erase);
        downloaded = true;
      }
      if (upload) {
        kw::TMStream image;
        if (!firmware.empty()) image.write(firmware.data(), int(firmware.size()));
        image.seek(0, 0);
        uploaded = device.uploadFirmware(nullptr, &image);
        kw::logPrint("fuzz: upload %s\n", uploaded ? "done" : device.failureCause().c_str());
      }
      port.close();
    }
    far->stop();
    if (downloaded) {
      const bool erased = box ? box->erased() : static_cast<ScriptedEnd*>(far.get())->heardErase();
      judge(shown, last, erase, erased, box ? &memory : nullptr);
    }
    // An upload that succeeded left the image in the instrument, whole pages padded with 0xFF.
    if (box && uploaded) {
      std::string want = firmware;
      want.resize((want.size() + 255) / 256 * 256, char(0xFF));
      if (!box->committed() || box->firmware() != want) __builtin_trap();
    }
  }
  if (slave >= 0) ::close(slave);
  return 0;
}
