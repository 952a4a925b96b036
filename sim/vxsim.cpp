// The simulated instrument's engine: one thread that polls the pty master, frames the
// commands, answers them through a timed output queue and runs the instrument's timers
// (restarts, erase delays, measurements).
#include "vxsim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>

namespace vxsim {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kTextCommands[] = {"WH", "VE", "MS", "ML"};
const char* const kStatusCommands[] = {"ME", "PE", "PW", "PC"};
const char* const kZeroTerminated[] = {"MR", "DI", "GP", "DS", "RP"};
const char* const kPlainCommands[] = {"WH", "VE", "MS", "ML", "CT", "OK", "ME", "RB", "PE", "PC", "RN"};

constexpr std::size_t kPageBytes = 258;
constexpr std::size_t kMaxTerminated = 1024;  // longest zero-terminated command taken
constexpr long kMaxBlock = 65536;             // longest "MR" block served
constexpr int kStaleInputMs = 2000;           // an unfinished command older than this is dropped
constexpr int kHangUpDrainMs = 2000;          // longest wait for the reader before a hang-up
constexpr int kHangUpQuietMs = 100;           // the reader's queue stays empty this long
constexpr std::size_t kMaxTranscript = 200000; // entries kept in memory
constexpr std::size_t kMaxProgramBytes = 16u << 20;  // of what the program wrote, kept

template <std::size_t N>
bool oneOf(const std::string& name, const char* const (&list)[N]) {
  for (const char* c : list)
    if (name == c) return true;
  return false;
}

int baudOf(speed_t s) {
  static const std::pair<speed_t, int> table[] = {
      {B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
      {B150, 150},     {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
      {B1800, 1800},   {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
      {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
  };
  for (const auto& [code, baud] : table)
    if (code == s) return baud;
  return -1;
}

std::string escape(const std::string& bytes, std::size_t cap) {
  std::string out;
  std::size_t n = 0;
  for (unsigned char c : bytes) {
    if (n++ == cap) {
      out += "...(+" + std::to_string(bytes.size() - cap) + ")";
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

int generationOf(const std::string& version) {
  int fields[2] = {0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 2 && pos <= version.size(); ++i) {
    const auto dot = version.find('.', pos);
    fields[i] = std::atoi(version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos).c_str());
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return 10 * fields[0] + fields[1];
}

bool parseDecimal(const std::string& text, long& value) {
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 0x7FFFFFFFL;
}

}  // namespace

struct Simulator::Impl {
  struct Segment {
    Bytes bytes;
    int delayMs = 0;       // after the previous segment (or the command)
    std::optional<std::pair<Bytes, int>> copyAfter;  // a copy to send this many ms after it
    bool endless = false;  // refilled with non-zero bytes until the next input
    bool untilInput = false;  // dropped when the next input comes (a trickling reply)
    bool hangup = false;   // close the pty when this segment is reached
    int backAfterMs = -1;  // and make a new one this much later
    bool started = false;
    Clock::time_point due{};
    Clock::time_point retryAt{};  // a hang-up waiting for the line to drain
    Clock::time_point drainedSince{};
    std::size_t offset = 0;
    Clock::time_point readyAt{};        // paced: when its command had crossed the line
    std::size_t chunk = 0;              // paced: bytes of the chunk on the line now
    Clock::time_point chunkDone{};      // when its last byte has crossed the line
    std::uint64_t reply = 0;            // the reply it belongs to (a reply may take several)
    bool lastOfReply = false;           // it ends its reply
    std::size_t noisedTo = 0;           // its bytes before this have met the line's noise
    std::vector<long> burstOf;          // noisy: the burst whose change each byte carries, -1
  };
  struct Timer {
    Clock::time_point due;
    std::function<void()> fn;
  };
  struct ActiveFault {
    Fault fault;
    int applied = 0;
  };

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::uint64_t changes = 0;

  Options opt;
  std::thread thread;
  int wakeRead = -1, wakeWrite = -1;
  int notifyFd = -1, watch = -1;  // opens and closes of the slave by the other side
  int peerOpens = 0, peerCloses = 0;
  int master = -1, slave = -1;
  std::string slaveName;
  int generation = 0;
  bool running = false, stopping = false, hung = false;
  Clock::time_point t0{};

  Mode mode = Mode::Normal;
  Bytes memory, firmware, pages;
  bool erased = false;
  unsigned pageCounter = 0;
  std::string version;
  std::map<std::string, std::string> settings;
  Clock::time_point busyUntil{};
  bool measuring = false;
  int measurements = 0;
  std::time_t clockEpoch = 0;  // civil time (as UTC) at clockSetAt
  Clock::time_point clockSetAt{};

  Bytes in;
  Bytes programBytes;  // what the program wrote, before the line's noise
  Clock::time_point lastInput{};
  Clock::time_point dropUntil{};
  std::deque<Segment> out;
  Clock::time_point lineFreeAt{};
  // With pacing, what the program wrote reaches the instrument at the line's rate too: each
  // chunk is taken in when its last byte would have crossed the line.
  struct Arrival {
    Clock::time_point at;
    Bytes bytes;
  };
  std::deque<Arrival> arriving;
  Clock::time_point inputFreeAt{};
  Clock::time_point inputAt{};  // when the chunk being framed had crossed the line
  std::vector<Timer> timers;
  bool readBroken = false;
  // A copy of a reply that goes out once the next request came in.
  struct PendingCopy {
    Bytes bytes;
    int ms = 0;
  };
  std::optional<PendingCopy> pendingCopy;
  // Copies due at a time of their own: each goes out when it is due and the line is between
  // replies (ahead of a reply that has not begun).
  struct Aside {
    Clock::time_point due;
    Bytes bytes;
  };
  std::vector<Aside> asides;
  // The USB adapter: bytes that crossed the line, not yet handed on.
  Bytes adapter;
  Clock::time_point adapterSince{};

  std::vector<ActiveFault> faults;
  std::mt19937 rng{1};
  // The line's noise, with a generator of its own so that a noisy line keeps the chunks and
  // garbage of a clean one; each direction of the line keeps its own account.
  std::mt19937 noiseRng{1};
  struct NoiseState {
    const char* what = "the reply";  // for the transcript
    long bytes = 0;                  // bytes changed
    int bursts = 0;                  // bursts that changed any
    long lastBurst = -1;             // the last burst noted
    long spotBurst = -1;             // Spot: the spot that changed a byte last
    long long spot = -1;
    int owed = 0;                    // KeepSum: the change the next byte of `owedBy` takes
    long owedBurst = -1;
    std::uint64_t owedBy = 0;
  };
  NoiseState replyNoise, commandNoise;
  std::uint64_t units = 0;  // replies (and chunks of input) numbered for the noise
  std::vector<TranscriptEntry> transcript;
  std::FILE* transcriptFile = nullptr;

  // ------------------------------------------------------------ helpers
  void changed() {
    ++changes;
    cv.notify_all();
  }

  int lineSpeed() const {
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) return -1;
    return baudOf(cfgetospeed(&t));
  }

  std::uint8_t nonZeroByte() { return static_cast<std::uint8_t>(1 + rng() % 255); }

  std::tm clockNow() const {
    std::time_t t = clockEpoch;
    if (opt.clockRuns)
      t += std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - clockSetAt).count();
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }

  void setClock(std::tm civil) {
    clockEpoch = timegm(&civil);
    clockSetAt = Clock::now();
  }

  void record(TranscriptEntry e) {
    if (transcriptFile) {
      const std::time_t secs = static_cast<std::time_t>(e.wallMs / 1000);
      std::tm utc{};
      gmtime_r(&secs, &utc);
      char stamp[40];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
      std::fprintf(transcriptFile, "%s.%03dZ +%.3f @%d %s", stamp, static_cast<int>(e.wallMs % 1000),
                   e.seconds, e.speed, escape(e.command, 300).c_str());
      if (!e.reply.empty())
        std::fprintf(transcriptFile, " -> %s",
                     escape(std::string(e.reply.begin(), e.reply.end()), 80).c_str());
      if (!e.note.empty()) std::fprintf(transcriptFile, " [%s]", e.note.c_str());
      std::fputc('\n', transcriptFile);
      std::fflush(transcriptFile);
    }
    // a demo may run for days: keep the newer half once the record grows large
    if (transcript.size() >= kMaxTranscript)
      transcript.erase(transcript.begin(), transcript.begin() + static_cast<std::ptrdiff_t>(kMaxTranscript / 2));
    transcript.push_back(std::move(e));
  }

  TranscriptEntry entry(const std::string& command) const {
    TranscriptEntry e;
    e.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    e.wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    e.command = command;
    e.speed = lineSpeed();
    return e;
  }

  // ------------------------------------------------------------ the pty
  void publishLink(bool atStart) {
    if (opt.linkPath.empty()) return;
    struct stat st{};
    if (lstat(opt.linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      if (atStart) throw std::runtime_error("vxsim: " + opt.linkPath + " exists and is no symlink");
      return;
    }
    const std::string tmp = opt.linkPath + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(slaveName.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), opt.linkPath.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      unlink(tmp.c_str());
      if (atStart) throw std::runtime_error("vxsim: cannot link " + opt.linkPath + ": " + why);
    }
  }

  void removeLink() {
    if (opt.linkPath.empty() || slaveName.empty()) return;
    char target[512];
    const ssize_t n = readlink(opt.linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slaveName) unlink(opt.linkPath.c_str());
  }

  void openPty(bool atStart) {
    int mfd = -1, sfd = -1;
    if (openpty(&mfd, &sfd, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error(std::string("vxsim: openpty failed: ") + std::strerror(errno));
    termios t{};
    tcgetattr(sfd, &t);
    cfmakeraw(&t);
    tcsetattr(sfd, TCSANOW, &t);
    fcntl(mfd, F_SETFL, fcntl(mfd, F_GETFL) | O_NONBLOCK);
    fcntl(mfd, F_SETFD, FD_CLOEXEC);
    fcntl(sfd, F_SETFD, FD_CLOEXEC);
    // ptsname_r: simulators of other threads make their ptys at the same time
    char name[128];
    master = mfd;
    slave = sfd;
    slaveName = ptsname_r(mfd, name, sizeof name) == 0 ? name : "";
    ++generation;
    readBroken = false;
    if (notifyFd >= 0)
      watch = inotify_add_watch(notifyFd, slaveName.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    publishLink(atStart);
  }

  void closePty() {
    removeLink();
    if (notifyFd >= 0 && watch >= 0) inotify_rm_watch(notifyFd, watch);
    watch = -1;
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
  }

  // ------------------------------------------------------------ faults
  // `address` to `end`: the block a "MR" asks for; a fault's address picks the block that holds it.
  std::vector<Fault> matchFaults(const std::string& name, long address, long end) {
    std::vector<Fault> hits;
    for (auto& a : faults) {
      Fault& f = a.fault;
      if (f.command != "*" && f.command != name) continue;
      if (f.address >= 0 && !(address <= f.address && (f.address < end || f.address == address))) continue;
      if (f.count == 0) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      if (f.probability < 1 && std::uniform_real_distribution<double>(0, 1)(rng) >= f.probability) continue;
      if (f.count > 0) --f.count;
      ++a.applied;
      hits.push_back(f);
    }
    return hits;
  }

  static const char* kindName(Fault::Kind k) {
    switch (k) {
      case Fault::Kind::Silence: return "silence";
      case Fault::Kind::Reply: return "reply";
      case Fault::Kind::Checksum: return "checksum";
      case Fault::Kind::Cut: return "cut";
      case Fault::Kind::Gap: return "gap";
      case Fault::Kind::Late: return "late";
      case Fault::Kind::Extra: return "extra";
      case Fault::Kind::NoSum: return "nosum";
      case Fault::Kind::CtCut: return "ct-cut";
      case Fault::Kind::Busy: return "busy";
      case Fault::Kind::Endless: return "endless";
      case Fault::Kind::HangUp: return "hangup";
      case Fault::Kind::Copy: return "copy";
      case Fault::Kind::Stray: return "stray";
      case Fault::Kind::SumPause: return "sumpause";
      case Fault::Kind::Trickle: return "trickle";
      case Fault::Kind::Swap: return "swap";
      case Fault::Kind::KeepSum: return "keepsum";
    }
    return "?";
  }

  // ------------------------------------------------------------ instrument behaviour
  bool isBusy() const { return Clock::now() < busyUntil; }

  void startBusy(int ms, bool measure) {
    busyUntil = Clock::now() + std::chrono::milliseconds(ms);
    measuring = measure;
    const auto until = busyUntil;
    timers.push_back({until, [this, until] {
                        if (busyUntil != until) return;  // a later period replaced this one
                        if (measuring) finishMeasurement();
                        measuring = false;
                      }});
  }

  void finishMeasurement() {
    const Bytes rec = measurementRecord(clockNow(), 2800 + 7 * measurements, 3100 + 11 * measurements);
    ++measurements;
    TranscriptEntry e = entry("");
    if (memory.size() + rec.size() > static_cast<std::size_t>(std::max(opt.memSize, 0))) {
      e.note = "memory full: measurement dropped";
      record(std::move(e));
      return;
    }
    e.note = "measurement appended";
    record(std::move(e));
    memory.insert(memory.end(), rec.begin(), rec.end());
  }

  void restart(Mode target, std::string& note) {
    out.clear();
    busyUntil = Clock::now();
    measuring = false;
    const auto now = Clock::now();
    if (opt.reenumerateMs >= 0) {
      note += note.empty() ? "" : "; ";
      note += "re-enumerating for " + std::to_string(opt.reenumerateMs) + " ms";
      closePty();
      dropUntil = now + std::chrono::milliseconds(opt.reenumerateMs);
      timers.push_back({dropUntil, [this, target] {
                          if (stopping) return;
                          try {
                            openPty(false);
                          } catch (const std::exception& e) {
                            TranscriptEntry x = entry("");
                            x.note = e.what();
                            record(std::move(x));
                          }
                          mode = target;
                        }});
    } else {
      dropUntil = now + std::chrono::milliseconds(std::max(opt.restartQuietMs, 0));
      timers.push_back({dropUntil, [this, target] { mode = target; }});
    }
  }

  std::string normalIdentity() const { return isBusy() ? opt.busyIdentity : opt.identity; }

  Bytes text(const std::string& s) const {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  }

  Bytes status(const char* s) const { return Bytes{static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1])}; }

  // Answers one complete command. `effects` false: a status command whose reply is replaced
  // by a failure leaves the instrument as it was.
  Bytes dispatch(const std::string& name, const std::string& cmd, bool effects, int& delayMs,
                 std::string& note) {
    const bool boot = mode == Mode::Boot;
    const int gen = generationOf(version);
    if (name == "WH") return text(boot ? opt.bootIdentity : normalIdentity());
    if (name == "VE") return text(boot && !opt.bootVersion.empty() ? opt.bootVersion : version);
    if (name == "MS") return opt.answerMemSize ? text(std::to_string(opt.memSize)) : Bytes{};
    if (name == "ML") return text(std::to_string(memory.size()));
    if (name == "OK") return {};
    if (name == "CT") {
      if (boot || gen != 13) {
        note = "no table at generation " + std::to_string(gen) + (boot ? " (boot)" : "");
        return {};
      }
      return opt.calibrationTable.empty() ? builtinCalibrationTable() : opt.calibrationTable;
    }
    if (name == "MR") {
      if (boot) {
        note = "boot loader: ignored";
        return {};
      }
      const std::string body = cmd.substr(2, cmd.size() - 3);
      const auto colon = body.find(':');
      long s = 0, e = 0;
      if (colon == std::string::npos || !parseDecimal(body.substr(0, colon), s) ||
          !parseDecimal(body.substr(colon + 1), e) || e < s || e - s > kMaxBlock) {
        note = "malformed block request: ignored";
        return {};
      }
      Bytes data;
      unsigned sum = 0;
      for (long a = s; a < e; ++a) {
        const std::uint8_t b = static_cast<std::size_t>(a) < memory.size() ? memory[static_cast<std::size_t>(a)] : 0xFF;
        data.push_back(b);
        sum += b;
      }
      data.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
      return data;
    }
    if (name == "ME") {
      if (boot) return status("ER");
      delayMs = opt.eraseDelayMs;
      if (effects) memory.clear();
      return status("OK");
    }
    if (name == "RB") {
      if (effects) restart(Mode::Boot, note);
      return {};
    }
    if (name == "RN") {
      // An erased program memory with nothing committed leaves the boot loader running.
      const bool program = !(boot && erased);
      if (!program) note = "no program committed: the boot loader stays";
      if (effects) restart(program ? Mode::Normal : Mode::Boot, note);
      return {};
    }
    if (name == "PE") {
      if (!boot) return status("ER");
      delayMs = opt.eraseDelayMs;
      if (effects) {
        erased = true;
        pageCounter = 0;
        pages.clear();
      }
      return status("OK");
    }
    if (name == "PW") {
      unsigned sum = 0;
      for (std::size_t i = 2; i < cmd.size(); ++i) sum += static_cast<unsigned char>(cmd[i]);
      const unsigned counter = static_cast<unsigned char>(cmd[2]);
      if (!boot || !erased) {
        note = boot ? "page before erase" : "page in normal mode";
        return status("ER");
      }
      if (sum % 256 != 0) {
        note = "page checksum off by " + std::to_string(sum % 256);
        return status("ER");
      }
      if (counter != (pageCounter & 0xFF)) {
        note = "page counter " + std::to_string(counter) + ", expected " + std::to_string(pageCounter & 0xFF);
        return status("ER");
      }
      if (effects) {
        pages.insert(pages.end(), cmd.begin() + 3, cmd.begin() + 3 + 256);
        ++pageCounter;
      }
      return status("OK");
    }
    if (name == "PC") {
      if (!boot || !erased) return status("ER");
      if (effects) {
        firmware = pages;
        erased = false;
        adoptFirmwareVersion();
      }
      return status("OK");
    }
    if (name == "DI" || name == "GP") {
      if (boot || gen < 12) {
        note = "no online control at generation " + std::to_string(gen) + (boot ? " (boot)" : "");
        return {};
      }
      if (name == "GP") return opt.protocols.empty() ? builtinProtocols() : opt.protocols;
      if (!opt.description.empty()) return opt.description;
      return builtinDescription(opt.descriptionVariant, clockNow(), settings);
    }
    if (name == "DS") {
      if (boot) {
        note = "boot loader: ignored";
        return {};
      }
      const std::string payload = cmd.substr(2, cmd.size() - 3);
      if (payload.size() == 14 && payload.compare(0, 2, "TM") == 0 &&
          std::all_of(payload.begin() + 2, payload.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        auto two = [&](std::size_t at) { return (payload[at] - '0') * 10 + (payload[at + 1] - '0'); };
        std::tm t{};
        t.tm_year = 100 + two(2);
        t.tm_mon = two(4) - 1;
        t.tm_mday = two(6);
        t.tm_hour = two(8);
        t.tm_min = two(10);
        t.tm_sec = two(12);
        std::tm check = t;
        const std::time_t secs = timegm(&check);
        std::tm back{};
        gmtime_r(&secs, &back);
        if (back.tm_mon != t.tm_mon || back.tm_mday != t.tm_mday || back.tm_hour != t.tm_hour ||
            back.tm_min != t.tm_min || back.tm_sec != t.tm_sec) {
          note = "invalid clock: ignored";
          return {};
        }
        setClock(t);
        note = "clock set";
        return {};
      }
      if (payload.size() < 2) {
        note = "setting without a code: ignored";
        return {};
      }
      const std::string code = payload.substr(0, 2);
      if (settings.size() >= 1024 && !settings.count(code)) {
        note = "too many settings: ignored";
        return {};
      }
      settings[code] = payload.substr(2);
      return {};
    }
    if (name == "RP") {
      if (boot) {
        note = "boot loader: ignored";
        return {};
      }
      if (isBusy()) {
        note = "busy: ignored";
        return {};
      }
      startBusy(opt.measureMs, true);
      note = "measuring for " + std::to_string(opt.measureMs) + " ms";
      return {};
    }
    note = "unknown command";
    return {};
  }

  void adoptFirmwareVersion() {
    // A firmware image may start with "VXFW" and its version text, zero-terminated.
    if (firmware.size() < 6 || std::memcmp(firmware.data(), "VXFW", 4) != 0) return;
    std::string v;
    for (std::size_t i = 4; i < firmware.size() && i < 4 + 32; ++i) {
      const char c = static_cast<char>(firmware[i]);
      if (c == 0) {
        if (!v.empty()) version = v;
        return;
      }
      if ((c < '0' || c > '9') && c != '.') return;
      v += c;
    }
  }

  void handleCommand(const std::string& cmd) {
    const std::string name = cmd.substr(0, 2);
    TranscriptEntry e = entry(cmd);
    long address = -1, end = -1;
    if (name == "MR") {
      const auto colon = cmd.find(':');
      long a = 0, b = 0;
      if (colon != std::string::npos && parseDecimal(cmd.substr(2, colon - 2), a)) {
        address = end = a;
        if (parseDecimal(cmd.substr(colon + 1, cmd.size() - colon - 2), b) && b > a) end = b;
      }
    }
    const std::vector<Fault> hits = matchFaults(name, address, end);
    const std::size_t queued = out.size();
    std::string notes;
    auto addNote = [&](const std::string& n) {
      if (n.empty()) return;
      if (!notes.empty()) notes += "; ";
      notes += n;
    };
    auto has = [&](Fault::Kind k) -> const Fault* {
      for (const auto& f : hits)
        if (f.kind == k) return &f;
      return nullptr;
    };
    for (const auto& f : hits) addNote(std::string("fault ") + kindName(f.kind));
    if (has(Fault::Kind::Silence)) {
      e.note = notes;
      record(std::move(e));
      return;
    }
    if (const Fault* f = has(Fault::Kind::Busy)) startBusy(f->ms, false);

    const Fault* replace = has(Fault::Kind::Reply);
    const bool effects = !(replace && oneOf(name, kStatusCommands) && replace->text != "OK");
    int delayMs = 0;
    std::string note;
    Bytes reply = dispatch(name, cmd, effects, delayMs, note);
    addNote(note);
    if (replace) {
      reply.assign(replace->text.begin(), replace->text.end());
      if (oneOf(name, kTextCommands)) reply.push_back(0);
    }
    if (const Fault* f = has(Fault::Kind::Checksum); f && name == "MR" && !reply.empty())
      reply.back() = static_cast<std::uint8_t>(reply.back() + f->value);
    if (has(Fault::Kind::Swap) && name == "MR") {
      // the first two neighbours from `after` on that differ, so the swap changes the block
      for (std::size_t i = static_cast<std::size_t>(has(Fault::Kind::Swap)->after); i + 2 < reply.size(); ++i)
        if (reply[i] != reply[i + 1]) {
          std::swap(reply[i], reply[i + 1]);
          break;
        }
    }
    if (const Fault* f = has(Fault::Kind::KeepSum); f && name == "MR" && reply.size() >= 3) {
      // two data bytes, +d and -d: the checksum still holds
      const std::size_t i = std::min(static_cast<std::size_t>(f->after), reply.size() - 3);
      reply[i] = static_cast<std::uint8_t>(reply[i] + f->value);
      reply[i + 1] = static_cast<std::uint8_t>(reply[i + 1] - f->value);
    }
    if (has(Fault::Kind::NoSum) && name == "MR" && !reply.empty()) reply.pop_back();
    if (has(Fault::Kind::CtCut) && name == "CT" && reply.size() > 1) {
      std::size_t pos = 1;
      for (int texts = 0; texts < 5 && pos < reply.size(); ++pos)
        if (reply[pos] == 0) ++texts;
      reply.resize(std::min(pos, reply.size()));
    }
    if (const Fault* f = has(Fault::Kind::Extra))
      for (int i = 0; i < f->value; ++i) reply.push_back(nonZeroByte());
    if (const Fault* f = has(Fault::Kind::Cut)) reply.resize(std::min(reply.size(), static_cast<std::size_t>(f->after)));
    const Fault* hangup = has(Fault::Kind::HangUp);
    if (hangup) reply.resize(std::min(reply.size(), static_cast<std::size_t>(hangup->after)));
    if (const Fault* f = has(Fault::Kind::Late)) delayMs += f->ms;
    if (!reply.empty() || has(Fault::Kind::Endless)) delayMs += opt.turnaroundMs;
    if (const Fault* f = has(Fault::Kind::Stray); f && !reply.empty())
      reply.insert(reply.begin(), static_cast<std::uint8_t>(f->value));
    // A copy asked for at the last request goes out ahead of this request's reply (the
    // acknowledgement after a block is no request).
    if (pendingCopy && name != "OK") {
      asides.push_back({Clock::now() + std::chrono::milliseconds(pendingCopy->ms), std::move(pendingCopy->bytes)});
      pendingCopy.reset();
      addNote("a copy of an earlier reply follows");
    }

    if (has(Fault::Kind::Endless)) {
      Segment s;
      s.endless = true;
      s.delayMs = delayMs;
      out.push_back(std::move(s));
      reply.clear();
    } else if (const Fault* f = has(Fault::Kind::Gap); f && reply.size() > static_cast<std::size_t>(f->after)) {
      Segment first, rest;
      first.bytes.assign(reply.begin(), reply.begin() + f->after);
      first.delayMs = delayMs;
      rest.bytes.assign(reply.begin() + f->after, reply.end());
      rest.delayMs = f->ms;
      out.push_back(std::move(first));
      out.push_back(std::move(rest));
    } else if (const Fault* f = has(Fault::Kind::Trickle); f && !reply.empty()) {
      for (std::size_t i = 0; i < reply.size(); ++i) {
        Segment b;
        b.bytes.assign(1, reply[i]);
        b.delayMs = i == 0 ? delayMs : f->ms;
        b.untilInput = true;
        out.push_back(std::move(b));
      }
    } else if (const Fault* f = has(Fault::Kind::SumPause); f && reply.size() > 1) {
      Segment first, last;
      first.bytes.assign(reply.begin(), reply.end() - 1);
      first.delayMs = delayMs;
      last.bytes.assign(reply.end() - 1, reply.end());
      last.delayMs = f->ms;
      out.push_back(std::move(first));
      out.push_back(std::move(last));
    } else if (!reply.empty()) {
      Segment s;
      s.bytes = reply;
      s.delayMs = delayMs;
      out.push_back(std::move(s));
    }
    if (const Fault* f = has(Fault::Kind::Copy); f && !reply.empty()) {
      if (f->atNext) {
        pendingCopy = PendingCopy{reply, f->ms};
      } else if (out.size() > queued) {
        out.back().copyAfter = std::make_pair(reply, f->ms);
      }
    }
    if (hangup) {
      Segment s;
      s.hangup = true;
      s.backAfterMs = hangup->ms > 0 ? hangup->ms : -1;
      out.push_back(std::move(s));
    }
    if (opt.pace && out.size() > queued && inputAt != Clock::time_point{}) out[queued].readyAt = inputAt;
    tagReply(queued, out.size());
    e.reply = std::move(reply);
    e.note = notes;
    record(std::move(e));
  }

  // Splits the input into commands: "MR", "DI", "GP", "DS" and "RP" run to a zero byte, "PW"
  // takes 258 more bytes, and every other known pair stands alone. Bytes that start no known
  // command are dropped one at a time, so the framing finds the next command in the stream.
  void frame() {
    std::string junk;
    auto flushJunk = [&] {
      if (junk.empty()) return;
      TranscriptEntry e = entry(junk);
      e.note = "unknown command: dropped";
      record(std::move(e));
      junk.clear();
    };
    while (in.size() >= 2 && master >= 0) {
      const std::string name(in.begin(), in.begin() + 2);
      std::size_t length = 0;
      if (oneOf(name, kZeroTerminated)) {
        const auto zero = std::find(in.begin() + 2, in.end(), 0);
        if (zero == in.end()) {
          flushJunk();
          if (in.size() > kMaxTerminated) {
            TranscriptEntry e = entry(std::string(in.begin(), in.end()));
            e.note = "no zero byte within " + std::to_string(kMaxTerminated) + " bytes: dropped";
            record(std::move(e));
            in.clear();
          }
          return;
        }
        length = static_cast<std::size_t>(zero - in.begin()) + 1;
      } else if (name == "PW") {
        if (in.size() < 2 + kPageBytes) break;
        length = 2 + kPageBytes;
      } else if (oneOf(name, kPlainCommands)) {
        length = 2;
      } else {
        junk += static_cast<char>(in.front());
        in.erase(in.begin());
        continue;
      }
      flushJunk();
      const std::string cmd(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
      handleCommand(cmd);
      if (!in.empty() && Clock::now() < dropUntil) {
        // what came behind a restart command is lost with the restart
        TranscriptEntry e = entry(std::string(in.begin(), in.end()));
        e.note = "restarting: dropped";
        record(std::move(e));
        in.clear();
      }
    }
    flushJunk();
  }

  void readInput() {
    std::uint8_t buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0) {
      if (errno == EIO) readBroken = true;  // no slave open: cannot happen while ours is
      return;
    }
    if (n == 0) return;
    if (programBytes.size() + static_cast<std::size_t>(n) > kMaxProgramBytes)
      programBytes.erase(programBytes.begin(), programBytes.begin() + static_cast<std::ptrdiff_t>(kMaxProgramBytes / 2));
    programBytes.insert(programBytes.end(), buf, buf + n);
    const int baud = opt.pace ? lineSpeed() : 0;
    const auto now = Clock::now();
    if (baud > 0) {
      inputFreeAt = std::max(inputFreeAt, now) +
                    std::chrono::nanoseconds(static_cast<long long>(n) * 10 * 1000000000LL / baud);
      // paced, each byte crosses the line by its own time, the last when the chunk is in
      commandsMeetNoise(buf, static_cast<std::size_t>(n), inputFreeAt, 10 * 1000000000LL / baud);
      arriving.push_back({inputFreeAt, Bytes(buf, buf + n)});
      return;
    }
    commandsMeetNoise(buf, static_cast<std::size_t>(n), now, 0);
    takeInput(buf, static_cast<std::size_t>(n));
  }

  // Hands the chunks whose line time is over to the framing.
  void takeArrived(Clock::time_point now) {
    while (!arriving.empty() && arriving.front().at <= now && master >= 0) {
      Bytes chunk = std::move(arriving.front().bytes);
      inputAt = arriving.front().at;
      arriving.pop_front();
      takeInput(chunk.data(), chunk.size());
    }
  }

  void takeInput(const std::uint8_t* buf, std::size_t n) {
    const auto now = Clock::now();
    // new input ends an endless stream and a trickling reply
    out.erase(std::remove_if(out.begin(), out.end(), [](const Segment& s) { return s.endless || s.untilInput; }),
              out.end());
    const std::string chunk(buf, buf + n);
    if (now < dropUntil) {
      TranscriptEntry e = entry(chunk);
      e.note = "restarting: dropped";
      record(std::move(e));
      return;
    }
    const int speed = lineSpeed();
    if (opt.onlySpeed > 0 && speed != opt.onlySpeed) {
      TranscriptEntry e = entry(chunk);
      in.clear();
      if (opt.wrongSpeed == WrongSpeed::Garbage) {
        Segment s;
        for (int i = 0; i < opt.garbageBytes; ++i) s.bytes.push_back(nonZeroByte());
        e.reply = s.bytes;
        out.push_back(std::move(s));
        tagReply(out.size() - 1, out.size());
        e.note = "line speed " + std::to_string(speed) + ": garbage";
      } else {
        e.note = "line speed " + std::to_string(speed) + ": ignored";
      }
      record(std::move(e));
      return;
    }
    if (!in.empty() && now - lastInput > std::chrono::milliseconds(kStaleInputMs)) {
      TranscriptEntry e = entry(std::string(in.begin(), in.end()));
      e.note = "unfinished command: dropped";
      record(std::move(e));
      in.clear();
    }
    lastInput = now;
    in.insert(in.end(), buf, buf + n);
    frame();
  }

  void startFront(Clock::time_point now) {
    if (out.empty() || out.front().started) return;
    Segment& s = out.front();
    s.started = true;
    // A paced reply is due from when its command had crossed the line, not from when this
    // thread got round to it.
    const auto base = s.readyAt != Clock::time_point{} ? std::min(now, s.readyAt) : now;
    s.due = std::max(base + std::chrono::milliseconds(s.delayMs), lineFreeAt);
  }

  // Closes the pty; with `backAfterMs` >= 0 a new one appears under the same link after that
  // long, as when the instrument is plugged in again.
  void hangUp(int backAfterMs) {
    TranscriptEntry e = entry("");
    e.note = "hang-up: pty closed";
    record(std::move(e));
    closePty();
    out.clear();
    in.clear();
    arriving.clear();
    adapter.clear();
    pendingCopy.reset();
    asides.clear();
    hung = true;
    if (backAfterMs < 0) return;
    timers.push_back({Clock::now() + std::chrono::milliseconds(backAfterMs), [this] {
                        if (stopping) return;
                        try {
                          openPty(false);
                          hung = false;
                          TranscriptEntry x = entry("");
                          x.note = "back after hang-up";
                          record(std::move(x));
                        } catch (const std::exception& ex) {
                          TranscriptEntry x = entry("");
                          x.note = ex.what();
                          record(std::move(x));
                        }
                      }});
  }

  // The adapter's packets: 62 bytes of payload each.
  static constexpr std::size_t kPacket = 62;

  bool adapterOn() const { return opt.pace && opt.adapterLatencyMs >= 0; }

  // Bytes that crossed the line reach the program: at once, or through the adapter.
  void deliver(const std::uint8_t* bytes, std::size_t n, Clock::time_point now) {
    if (!adapterOn()) {
      writeAll(bytes, n);
      return;
    }
    if (adapter.empty()) adapterSince = now;
    adapter.insert(adapter.end(), bytes, bytes + n);
    while (adapter.size() >= kPacket) {
      writeAll(adapter.data(), kPacket);
      adapter.erase(adapter.begin(), adapter.begin() + static_cast<std::ptrdiff_t>(kPacket));
      adapterSince = now;
    }
  }

  // A short packet goes when the latency timer runs out.
  void flushAdapter(Clock::time_point now, bool always = false) {
    if (adapter.empty() || master < 0) return;
    if (!always && now < adapterSince + std::chrono::milliseconds(opt.adapterLatencyMs)) return;
    writeAll(adapter.data(), adapter.size());
    adapter.clear();
  }

  void writeAll(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t done = 0; done < n && master >= 0;) {
      const ssize_t w = write(master, bytes + done, n - done);
      if (w > 0) done += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
      else poll(nullptr, 0, 1);
    }
  }

  // ------------------------------------------------------------ the line's noise
  bool noisy() const { return opt.noisePeriodMs > 0 && opt.noiseBurstMs > 0; }

  // The burst (counted from the start) that is on the line at `t`, -1 between bursts, and how
  // far into it `t` is.
  struct BurstHit {
    long burst = -1;
    long long intoUs = 0;
  };
  BurstHit burstAt(Clock::time_point t) const {
    if (t < t0) return {};
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count();
    const long long period = opt.noisePeriodMs * 1000LL;
    if (us % period >= opt.noiseBurstMs * 1000LL) return {};
    return {static_cast<long>(us / period), us % period};
  }

  std::uint8_t otherByte(std::uint8_t b) { return static_cast<std::uint8_t>(b ^ (1 + noiseRng() % 255)); }

  // What the noise does to one byte `b` of `unit` crossing the line in `hit`; `last` it ends its
  // unit. Returns the burst whose change it carries, -1 when it passes as it was.
  long noiseByte(std::uint8_t& b, const BurstHit& hit, std::uint64_t unit, bool last, NoiseState& st) {
    if (opt.noiseModel == NoiseModel::KeepSum && st.owed != 0 && st.owedBy == unit) {
      b = static_cast<std::uint8_t>(b - st.owed);  // the partner of a change before it
      st.owed = 0;
      return st.owedBurst;
    }
    if (hit.burst < 0) return -1;
    switch (opt.noiseModel) {
      case NoiseModel::Every:
        b = otherByte(b);
        return hit.burst;
      case NoiseModel::Random: {
        const auto was = b;
        b = static_cast<std::uint8_t>(noiseRng() % 256);
        return b == was ? -1 : hit.burst;
      }
      case NoiseModel::Spot: {
        const long long spot = hit.intoUs / (std::max(opt.noiseSpotMs, 1) * 1000LL);
        if (hit.burst == st.spotBurst && spot == st.spot) return -1;  // this spot changed one
        st.spotBurst = hit.burst;
        st.spot = spot;
        b = otherByte(b);
        return hit.burst;
      }
      case NoiseModel::KeepSum: {
        if (last) return -1;  // no byte after it could keep the sum
        const int d = static_cast<int>(1 + noiseRng() % 255);
        b = static_cast<std::uint8_t>(b + d);
        st.owed = d;
        st.owedBurst = hit.burst;
        st.owedBy = unit;
        return hit.burst;
      }
    }
    return -1;
  }

  // Puts the noise on `n` bytes of `unit` that cross the line one every `byteNs`, the last at
  // `lastAt`, in place; `endsUnit`: the last of them is the unit's last byte. `burstOf` gets
  // each byte's burst (-1: it passed as it was).
  void addNoise(std::uint8_t* bytes, std::size_t n, Clock::time_point lastAt, long long byteNs,
                std::uint64_t unit, bool endsUnit, NoiseState& st, long* burstOf) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = lastAt - std::chrono::nanoseconds(static_cast<long long>(n - 1 - i) * byteNs);
      burstOf[i] = noiseByte(bytes[i], burstAt(at), unit, endsUnit && i + 1 == n, st);
    }
  }

  // Counts the changed bytes among `burstOf[0, n)`, and notes each burst once.
  void noteNoise(NoiseState& st, const long* burstOf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (burstOf[i] < 0) continue;
      ++st.bytes;
      if (burstOf[i] == st.lastBurst) continue;
      st.lastBurst = burstOf[i];
      ++st.bursts;
      TranscriptEntry e = entry("");
      e.note = "noise: burst " + std::to_string(burstOf[i]) + " garbles " + st.what;
      record(std::move(e));
    }
  }

  // The bytes of the reply segment `s` about to go out, [offset, offset + want), meet the noise
  // once (a part that a full line left for later keeps what the noise made of it); paced they
  // cross the line one every `byteNs` to `lastAt`, unpaced all at `lastAt`.
  void replyMeetsNoise(Segment& s, std::size_t want, Clock::time_point lastAt, long long byteNs) {
    const std::size_t end = s.offset + want;
    if (!noisy() || s.noisedTo >= end) return;
    const std::size_t from = std::max(s.noisedTo, s.offset);
    s.burstOf.resize(s.bytes.size(), -1);
    addNoise(s.bytes.data() + from, end - from, lastAt, byteNs, s.reply, s.lastOfReply && end == s.bytes.size(),
             replyNoise, s.burstOf.data() + from);
    s.noisedTo = end;
  }

  // What the program sent, `n` bytes that crossed the line one every `byteNs` to `lastAt`, in
  // place (with noiseCommands); KeepSum pairs them within the chunk.
  void commandsMeetNoise(std::uint8_t* bytes, std::size_t n, Clock::time_point lastAt, long long byteNs) {
    if (!noisy() || !opt.noiseCommands) return;
    std::vector<long> burstOf(n, -1);
    addNoise(bytes, n, lastAt, byteNs, ++units, true, commandNoise, burstOf.data());
    noteNoise(commandNoise, burstOf.data(), n);
  }

  // The segments [from, to) of `out` are one reply: the noise keeps its pairs within it.
  void tagReply(std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::uint64_t unit = ++units;
    std::size_t last = to;
    for (std::size_t i = from; i < to; ++i) {
      out[i].reply = unit;
      if (!out[i].bytes.empty() && !out[i].endless) last = i;
    }
    if (last < to) out[last].lastOfReply = true;
  }

  // A copy that is due goes ahead of a reply that has not begun.
  void takeDueAsides(Clock::time_point now) {
    for (std::size_t i = 0; i < asides.size();) {
      if (asides[i].due > now || (!out.empty() && out.front().offset > 0)) {
        ++i;
        continue;
      }
      Segment c;
      c.bytes = std::move(asides[i].bytes);
      c.readyAt = now;
      c.reply = ++units;
      c.lastOfReply = true;
      out.push_front(std::move(c));
      asides.erase(asides.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  void finishFront(Clock::time_point now) {
    if (out.front().copyAfter)
      asides.push_back({now + std::chrono::milliseconds(out.front().copyAfter->second), std::move(out.front().copyAfter->first)});
    out.pop_front();
  }

  void writeOutput(Clock::time_point now) {
    takeDueAsides(now);
    while (!out.empty() && master >= 0) {
      startFront(now);
      Segment& s = out.front();
      if (s.due > now) return;
      if (s.hangup) {
        if (now < s.retryAt) return;
        // Let the other side take what was sent first: closing the master throws away
        // whatever still waits in the slave's input queue. Bytes reach that queue a little
        // after the write, so the queue must stay empty for a while before the line drops.
        flushAdapter(now, true);
        int waiting = 0;
        if (slave >= 0 && ioctl(slave, FIONREAD, &waiting) == 0 &&
            now < s.due + std::chrono::milliseconds(kHangUpDrainMs)) {
          if (waiting > 0) s.drainedSince = Clock::time_point{};
          else if (s.drainedSince == Clock::time_point{}) s.drainedSince = now;
          if (waiting > 0 || now - s.drainedSince < std::chrono::milliseconds(kHangUpQuietMs)) {
            s.retryAt = now + std::chrono::milliseconds(5);
            return;
          }
        }
        hangUp(s.backAfterMs);
        return;
      }
      if (s.endless && s.offset >= s.bytes.size()) {
        s.bytes.clear();
        s.offset = 0;
        s.noisedTo = 0;
        s.burstOf.clear();
        for (int i = 0; i < 256; ++i) s.bytes.push_back(nonZeroByte());
      }
      std::size_t want = s.bytes.size() - s.offset;
      const int baud = opt.pace ? lineSpeed() : 0;
      if (baud > 0 && want > 0) {
        if (s.chunk == 0) {
          // 8N1: ten bits a byte. A chunk reaches the other side once its last byte has
          // crossed the line; it is counted from the end of the previous chunk while the line
          // is busy, so the rate holds however late this thread wakes.
          s.chunk = std::min<std::size_t>(want, 8 + rng() % 9);
          // A new reply starts when it is due, not back to back with the one before it (the
          // command in between took the line's time in the other direction).
          const bool streaming = s.offset > 0 && now - lineFreeAt < std::chrono::milliseconds(5);
          const auto from = s.offset == 0 ? std::max(s.due, lineFreeAt) : streaming ? lineFreeAt : now;
          s.chunkDone = from +
                        std::chrono::nanoseconds(static_cast<long long>(s.chunk) * 10 * 1000000000LL / baud);
          if (opt.jitterMs > 0)
            s.chunkDone += std::chrono::microseconds(rng() % (static_cast<unsigned>(opt.jitterMs) * 1000u + 1));
          if (s.chunkDone > now) {
            s.due = s.chunkDone;
            return;
          }
        }
        want = s.chunk;
      }
      if (want > 0) {
        ssize_t n = static_cast<ssize_t>(want);
        // paced, each byte has crossed the line by its own time; unpaced, all at once now
        if (baud > 0) replyMeetsNoise(s, want, s.chunkDone, 10 * 1000000000LL / baud);
        else replyMeetsNoise(s, want, now, 0);
        const std::uint8_t* bytes = s.bytes.data() + s.offset;
        if (adapterOn() && baud > 0) deliver(bytes, want, now);
        else n = write(master, bytes, want);
        if (n < 0) return;  // EAGAIN: wait until the line is writable
        if (!s.burstOf.empty()) noteNoise(replyNoise, s.burstOf.data() + s.offset, static_cast<std::size_t>(n));
        s.offset += static_cast<std::size_t>(n);
        if (baud > 0) {
          s.chunk -= std::min(s.chunk, static_cast<std::size_t>(n));
          if (s.chunk > 0) return;  // the rest of the chunk when the line takes it
          lineFreeAt = s.chunkDone;
        }
      }
      if (s.offset < s.bytes.size() || s.endless) {
        if (baud > 0) return;
        if (s.endless) return;  // the next round refills when the line takes more
        continue;
      }
      finishFront(now);
      takeDueAsides(now);
      if (baud > 0) return;
    }
  }

  void runTimers(Clock::time_point now) {
    for (bool fired = true; fired;) {
      fired = false;
      for (std::size_t i = 0; i < timers.size(); ++i)
        if (timers[i].due <= now) {
          auto fn = std::move(timers[i].fn);
          timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
          fn();
          fired = true;
          break;
        }
    }
  }

  void run() {
    std::unique_lock<std::mutex> lk(m);
    while (!stopping) {
      auto now = Clock::now();
      runTimers(now);
      takeArrived(now);
      startFront(now);
      // the earliest due time; pacing needs sub-millisecond waits, hence ppoll
      std::chrono::nanoseconds timeout{-1};
      auto consider = [&](Clock::time_point due) {
        const auto ns = std::clamp<std::chrono::nanoseconds>(due - now, std::chrono::nanoseconds{0},
                                                             std::chrono::seconds{60});
        timeout = timeout.count() < 0 ? ns : std::min(timeout, ns);
      };
      for (const auto& t : timers) consider(t.due);
      if (!arriving.empty()) consider(arriving.front().at);
      flushAdapter(now);
      if (!adapter.empty()) consider(adapterSince + std::chrono::milliseconds(opt.adapterLatencyMs));
      for (const auto& a : asides) consider(a.due);
      bool wantWrite = false;
      if (!out.empty() && master >= 0) {
        const Segment& f = out.front();
        if (f.hangup && f.retryAt > now) consider(f.retryAt);
        else if (f.due <= now && !f.hangup) wantWrite = true;
        else consider(f.due);
      }
      // a master without any open slave reports a hang-up at once; back off instead of spinning
      if (readBroken) consider(now + std::chrono::milliseconds(50));
      pollfd fds[3] = {{wakeRead, POLLIN, 0}, {notifyFd, POLLIN, 0}, {master, 0, 0}};
      nfds_t nfds = 2;
      if (master >= 0 && !readBroken) {
        fds[2].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
        nfds = 3;
      }
      readBroken = false;
      changed();
      lk.unlock();
      timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
                  static_cast<long>(timeout.count() % 1000000000)};
      const int r = ppoll(fds, nfds, timeout.count() < 0 ? nullptr : &ts, nullptr);
      lk.lock();
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(wakeRead, drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) peerOpenedOrClosed();
      if (nfds == 3 && master >= 0 && (fds[2].revents & POLLIN)) readInput();
      if (nfds == 3 && master >= 0 && (!out.empty() || !asides.empty())) writeOutput(Clock::now());
    }
    changed();
  }

  // The program opens the port for its exclusive use. On a real port that ends with its
  // last close; here our own slave descriptor keeps the tty alive, so the flag would stay
  // and refuse the program's next open. Clear it whenever the program closes its side.
  void peerOpenedOrClosed() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(notifyFd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->wd == watch) {
          if (ev->mask & IN_OPEN) {
            ++peerOpens;
            TranscriptEntry e = entry("");
            e.note = "line opened";
            record(std::move(e));
          }
          if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            ++peerCloses;
            if (slave >= 0) ioctl(slave, TIOCNXCL);
            TranscriptEntry e = entry("");
            e.note = "line closed";
            record(std::move(e));
          }
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void wake() const {
    if (wakeWrite >= 0) {
      const char c = 1;
      [[maybe_unused]] ssize_t n = write(wakeWrite, &c, 1);
    }
  }
};

// ---------------------------------------------------------------- Simulator

Simulator::Simulator() : d(std::make_unique<Impl>()) {}

Simulator::~Simulator() { stop(); }

std::string Simulator::start(const Options& options) {
  std::lock_guard<std::mutex> lk(d->m);
  if (d->running) throw std::runtime_error("vxsim: already running");
  d->opt = options;
  d->mode = options.startInBoot ? Mode::Boot : Mode::Normal;
  d->memory = options.image;
  d->version = options.version;
  d->rng.seed(options.seed);
  d->noiseRng.seed(options.seed ^ 0x9E3779B9u);
  d->replyNoise = Impl::NoiseState{};
  d->commandNoise = Impl::NoiseState{};
  d->commandNoise.what = "the command";
  d->units = 0;
  d->transcript.clear();
  // a second start begins with a fresh instrument; injected faults stay
  d->firmware.clear();
  d->pages.clear();
  d->erased = false;
  d->pageCounter = 0;
  d->settings.clear();
  d->busyUntil = d->dropUntil = d->lineFreeAt = Clock::time_point{};
  d->measuring = false;
  d->measurements = 0;
  d->in.clear();
  d->programBytes.clear();
  d->out.clear();
  d->adapter.clear();
  d->pendingCopy.reset();
  d->asides.clear();
  d->timers.clear();
  d->hung = false;
  d->stopping = false;
  d->t0 = Clock::now();
  if (options.clockRuns) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    d->setClock(local);
  } else {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 14;
    t.tm_min = 30;
    d->setClock(t);
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("vxsim: pipe failed");
  d->wakeRead = p[0];
  d->wakeWrite = p[1];
  d->notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // -1: opens go unnoticed
  d->peerOpens = d->peerCloses = 0;
  try {
    d->openPty(true);
    if (!options.transcriptPath.empty()) {
      d->transcriptFile = std::fopen(options.transcriptPath.c_str(), "w");
      if (!d->transcriptFile) throw std::runtime_error("vxsim: cannot write " + options.transcriptPath);
    }
  } catch (...) {
    d->closePty();
    close(d->wakeRead);
    close(d->wakeWrite);
    if (d->notifyFd >= 0) close(d->notifyFd);
    d->wakeRead = d->wakeWrite = d->notifyFd = -1;
    throw;
  }
  d->running = true;
  d->thread = std::thread([this] { d->run(); });
  return d->slaveName;
}

void Simulator::stop() {
  {
    std::lock_guard<std::mutex> lk(d->m);
    if (!d->running) return;
    d->stopping = true;
    d->wake();
  }
  if (d->thread.joinable()) d->thread.join();
  std::lock_guard<std::mutex> lk(d->m);
  d->closePty();
  close(d->wakeRead);
  close(d->wakeWrite);
  if (d->notifyFd >= 0) close(d->notifyFd);
  d->wakeRead = d->wakeWrite = d->notifyFd = -1;
  if (d->transcriptFile) std::fclose(d->transcriptFile);
  d->transcriptFile = nullptr;
  d->timers.clear();
  d->out.clear();
  d->running = false;
  d->changed();
}

bool Simulator::running() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->running;
}

std::string Simulator::slavePath() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->master >= 0 ? d->slaveName : std::string();
}

int Simulator::ptyGeneration() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->master >= 0 ? d->generation : 0;
}

void Simulator::injectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lk(d->m);
  d->faults.push_back({fault, 0});
}

void Simulator::clearFaults() {
  std::lock_guard<std::mutex> lk(d->m);
  d->faults.clear();
}

int Simulator::faultsApplied(const std::string& command, Fault::Kind kind) const {
  std::lock_guard<std::mutex> lk(d->m);
  int n = 0;
  for (const auto& a : d->faults)
    if (a.fault.command == command && a.fault.kind == kind) n += a.applied;
  return n;
}

long Simulator::noiseBytes() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->replyNoise.bytes;
}

int Simulator::noiseBursts() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->replyNoise.bursts;
}

long Simulator::noiseCommandBytes() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->commandNoise.bytes;
}

int Simulator::noiseCommandBursts() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->commandNoise.bursts;
}

Bytes Simulator::programBytes() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->programBytes;
}

void Simulator::clearProgramBytes() {
  std::lock_guard<std::mutex> lk(d->m);
  d->programBytes.clear();
}

void Simulator::setBusy(int ms) {
  std::lock_guard<std::mutex> lk(d->m);
  d->startBusy(ms, false);
  d->wake();
}

void Simulator::setImage(const Bytes& image) {
  std::lock_guard<std::mutex> lk(d->m);
  d->memory = image;
  d->changed();
}

std::vector<TranscriptEntry> Simulator::transcript() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->transcript;
}

std::vector<std::string> Simulator::commands() const {
  std::lock_guard<std::mutex> lk(d->m);
  std::vector<std::string> out;
  for (const auto& e : d->transcript)
    if (!e.command.empty()) out.push_back(e.command);
  return out;
}

bool Simulator::waitFor(const std::function<bool(const Simulator&)>& pred, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lk(d->m);
  for (;;) {
    const std::uint64_t seen = d->changes;
    lk.unlock();
    if (pred(*this)) return true;
    lk.lock();
    if (!d->cv.wait_until(lk, deadline, [&] { return d->changes != seen; })) {
      lk.unlock();
      return pred(*this);
    }
  }
}

bool Simulator::waitForCommands(std::size_t n, int timeoutMs) const {
  return waitFor([n](const Simulator& s) { return s.commands().size() >= n; }, timeoutMs);
}

Mode Simulator::mode() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->mode;
}

bool Simulator::busy() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->isBusy();
}

int Simulator::lineOpens() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->peerOpens;
}

int Simulator::lineCloses() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->peerCloses;
}

bool Simulator::hungUp() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->hung;
}

Bytes Simulator::memory() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->memory;
}

Bytes Simulator::firmware() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->firmware;
}

std::string Simulator::version() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->version;
}

std::map<std::string, std::string> Simulator::settings() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->settings;
}

std::tm Simulator::clock() const {
  std::lock_guard<std::mutex> lk(d->m);
  return d->clockNow();
}

}  // namespace vxsim
