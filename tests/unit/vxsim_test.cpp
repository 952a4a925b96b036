// The simulated instrument, driven over its pty with raw termios from the test itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxSamples.h"
#include "vxsim.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using vxsim::Bytes;
using vxsim::Fault;

constexpr int kPatienceMs = 10000;  // generous: a loaded machine is no failure

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One side of the line, opened the way the program opens a serial port.
class Line {
 public:
  explicit Line(const std::string& path, speed_t speed = B19200) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void setSpeed(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, kPatienceMs);
      } else {
        ADD_FAILURE() << "write failed: " << std::strerror(errno);
        return;
      }
    }
  }

  // Exactly n bytes, or fewer when the patience runs out.
  std::string read(std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (!(p.revents & POLLIN)) break;
      char buf[4096];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Bytes up to a zero byte (included), at most `cap`.
  std::string readText(std::size_t cap = 100000) {
    std::string out;
    while (out.size() < cap) {
      const std::string b = read(1);
      if (b.empty()) break;
      out += b;
      if (b[0] == 0) break;
    }
    return out;
  }

  std::string ask(const std::string& cmd, std::size_t replyBytes) {
    send(cmd);
    return read(replyBytes);
  }

 private:
  int fd_ = -1;
};

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vxsim-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

std::string linkTarget(const std::string& path) {
  char buf[512];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string block(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  return data + static_cast<char>((256 - sum % 256) % 256);
}

std::string page(unsigned counter, const std::string& data, int checksumError = 0) {
  std::string p(1, static_cast<char>(counter & 0xFF));
  p += data;
  p.resize(257, '\xEE');
  unsigned sum = 0;
  for (unsigned char c : p) sum += c;
  p += static_cast<char>(((256 - sum % 256) % 256 + checksumError) & 0xFF);
  return "PW" + p;
}

bool noZero(const std::string& s) { return s.find('\0') == std::string::npos; }

// A small memory image with bytes that make a wrong checksum visible.
Bytes fixtureImage() {
  Bytes b;
  for (int i = 0; i < 20; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
  return b;
}

class Sim : public ::testing::Test {
 protected:
  vxsim::Options options() const {
    vxsim::Options o;
    o.image = fixtureImage();
    o.clockRuns = false;  // 2024-05-17 14:30:00
    o.eraseDelayMs = 0;
    o.restartQuietMs = 20;
    o.measureMs = 50;
    o.memSize = 4096;
    return o;
  }
  std::string serve(const vxsim::Options& o) {
    path_ = sim.start(o);
    return path_;
  }
  std::string serve() { return serve(options()); }
  bool noteSeen(const std::string& text) {
    return sim.waitFor(
        [&](const vxsim::Simulator& s) {
          for (const auto& e : s.transcript())
            if (e.note.find(text) != std::string::npos) return true;
          return false;
        },
        kPatienceMs);
  }

  vxsim::Simulator sim;
  std::string path_;
};

// ------------------------------------------------------------------ identification

TEST_F(Sim, AnswersIdentificationVersionAndMemoryAndSurvivesReopen) {
  serve();
  {
    Line line(path_);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
    EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s);
    EXPECT_EQ(line.ask("MS", 5), "4096\0"s);
    EXPECT_EQ(line.ask("ML", 3), "20\0"s);
  }
  // the program closes and reopens the port on every try; the simulator keeps serving
  Line again(path_);
  EXPECT_EQ(again.ask("WH", 14), "Verdanix-0001\0"s);
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{"WH", "VE", "MS", "ML", "WH"}));
}

TEST_F(Sim, ExclusiveUseEndsWhenTheProgramClosesThePort) {
  serve();
  {
    Line line(path_);
    ASSERT_EQ(ioctl(line.fd(), TIOCEXCL), 0);
    EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  }
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.lineCloses() >= 1; }, kPatienceMs));
  EXPECT_EQ(sim.lineOpens(), 1);
  // as on a real port, the next open finds the line free
  Line again(path_);
  int exclusive = -1;
  ASSERT_EQ(ioctl(again.fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(Sim, IdentificationFollowsBusyAndBootStates) {
  auto o = options();
  o.startInBoot = true;
  o.version = vxsim::versionForProfile("g11");
  o.bootVersion = "0.9.0.1";
  serve(o);
  Line line(path_);
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-Boot\0"s);
  EXPECT_EQ(line.ask("VE", 8), "0.9.0.1\0"s);
  // memory queries are answered in the boot loader too
  EXPECT_EQ(line.ask("ML", 3), "20\0"s);
  line.send("RN");
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.mode() == vxsim::Mode::Normal; },
                          kPatienceMs));
  EXPECT_EQ(line.ask("VE", 8), "1.1.1.0\0"s);
  sim.setBusy(60000);
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-Busy\0"s);
}

TEST_F(Sim, UnansweredMemorySizeStaysSilent) {
  auto o = options();
  o.answerMemSize = false;
  serve(o);
  Line line(path_);
  line.send("MS");
  // the reply to the next command is the first thing on the line
  EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s);
}

// ------------------------------------------------------------------ memory blocks

TEST_F(Sim, BlocksCarryTheirChecksumAndArePaddedBeyondTheImage) {
  auto o = options();
  o.image = {0x01, 0x02, 0xFF};
  serve(o);
  Line line(path_);
  // 0x01 + 0x02 + 0xFF = 0x102: the checksum is 0xFE
  EXPECT_EQ(line.ask("MR0:3\0"s, 4), "\x01\x02\xFF\xFE"s);
  line.send("OK");
  EXPECT_EQ(line.ask("MR2:6\0"s, 5), block("\xFF\xFF\xFF\xFF"));
  line.send("OK");
  EXPECT_EQ(line.ask("MR1:1\0"s, 1), "\0"s);  // an empty block is only its checksum
  line.send("OK");
  ASSERT_TRUE(sim.waitForCommands(6, kPatienceMs));
  EXPECT_EQ(sim.commands(),
            (std::vector<std::string>{"MR0:3\0"s, "OK", "MR2:6\0"s, "OK", "MR1:1\0"s, "OK"}));
}

TEST_F(Sim, EveryBlockSumsToZero) {
  serve();
  Line line(path_);
  const Bytes image = fixtureImage();
  for (auto [s, e] : {std::pair{0, 16}, std::pair{16, 32}, std::pair{5, 6}}) {
    const std::string cmd = "MR" + std::to_string(s) + ":" + std::to_string(e) + '\0';
    const std::string got = line.ask(cmd, static_cast<std::size_t>(e - s + 1));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(e - s + 1)) << cmd;
    unsigned sum = 0;
    for (unsigned char c : got) sum += c;
    EXPECT_EQ(sum % 256, 0u) << cmd;
    for (int a = s; a < e; ++a)
      EXPECT_EQ(static_cast<unsigned char>(got[static_cast<std::size_t>(a - s)]),
                a < static_cast<int>(image.size()) ? image[static_cast<std::size_t>(a)] : 0xFF)
          << cmd << " at " << a;
    line.send("OK");
  }
}

TEST_F(Sim, MalformedBlockRequestsAreIgnored) {
  serve();
  Line line(path_);
  for (const std::string& bad : {"MR4:2\0"s, "MRx:4\0"s, "MR0;4\0"s, "MR0:99999999\0"s, "MR-1:4\0"s}) {
    line.send(bad);
    EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s) << bad;
  }
}

// ------------------------------------------------------------------ framing

TEST_F(Sim, FramesCommandsFromTheByteStream) {
  serve();
  Line line(path_);
  // a block request split over two writes is one command
  line.send("MR0");
  line.send(":2\0"s);
  EXPECT_EQ(line.read(3), block("\xF0\xF7"));
  // unknown bytes are dropped, the rest is served: "XY" and the stray "Z" before "VE"
  EXPECT_EQ(line.ask("XYZVE", 8), "1.3.1.6\0"s);
  // a page is 258 bytes whatever they hold: "WH" and zeros inside it are no commands
  std::string data = "WH\0WHML"s;
  line.send(page(0, data));
  EXPECT_EQ(line.read(2), "ER");  // pages are refused in normal mode
  // settings and the clock run to their zero byte; "TM" with 12 digits is the clock
  line.send("DSLD0\0DSBR123\0DSTM5\0DSTM240229235958\0"s);
  EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s);
  EXPECT_EQ(sim.settings(), (std::map<std::string, std::string>{{"LD", "0"}, {"BR", "123"}, {"TM", "5"}}));
  const std::tm c = sim.clock();
  EXPECT_EQ(std::vector<int>({c.tm_year, c.tm_mon, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec}),
            std::vector<int>({124, 1, 29, 23, 59, 58}));
  const auto cmds = sim.commands();
  ASSERT_GE(cmds.size(), 8u);
  EXPECT_EQ(cmds[0], "MR0:2\0"s);
  EXPECT_EQ(cmds[1], "XYZ");
  EXPECT_EQ(cmds[3].size(), 260u);
  EXPECT_EQ(cmds[7], "DSTM240229235958\0"s);
}

TEST_F(Sim, InvalidClockIsNotTaken) {
  serve();
  Line line(path_);
  line.send("DSTM240230120000\0"s);  // 30 February
  ASSERT_TRUE(noteSeen("invalid clock"));
  EXPECT_EQ(sim.clock().tm_mon, 4);
  EXPECT_TRUE(sim.settings().empty());
}

// ------------------------------------------------------------------ online control

TEST_F(Sim, DescriptionAndProtocolListAreByteExact) {
  serve();
  Line line(path_);
  const std::string di =
      "\x01\x00\x01LDDisplay\0On\0Off\0"s
      "\x02\x00\x00\x0C" "BRBrightness\0%\0\x00\x00\x00\x14"s
      "\x02\x00\x00\x05GNGain\0\0\x00\x00\x00\x15"s
      "\x03\x00\x00\x00\x18\x05\x11\x0E\x1E\x00"s
      "\x04\x00\x02MOMode\0\x03" "A\0B\0C\0"s
      "\x07\x00"s
      "\x00"s;
  EXPECT_EQ(line.ask("DI\0"s, di.size()), di);
  const std::string gp = "AOJIP\0BNDVI\0\0"s;
  EXPECT_EQ(line.ask("GP\0"s, gp.size()), gp);
  // settings show in the next description
  line.send("DSLD0\0DSBR7\0DSMO1\0"s);
  const std::string next = line.ask("DI\0"s, di.size());
  EXPECT_EQ(next.substr(2, 1), "\x00"s);
  EXPECT_EQ(next.substr(22, 2), "\x00\x07"s);
  EXPECT_EQ(next.substr(next.find("MOMode") - 1, 1), "\x01"s);
}

TEST_F(Sim, DescriptionVariantsCarryTheirFault) {
  std::tm clock{};
  clock.tm_year = 124;
  clock.tm_mon = 4;
  clock.tm_mday = 17;
  const std::string normal = str(vxsim::builtinDescription("", clock));
  auto find = [](const std::string& s, const std::string& what) { return s.find(what); };
  {
    const std::string s = str(vxsim::builtinDescription("bad-month", clock));
    const auto at = find(s, "\x03\x00\x00\x00"s);
    EXPECT_EQ(s.substr(at + 4, 3), "\x18\x0D\x11"s);
  }
  {
    const std::string s = str(vxsim::builtinDescription("feb30", clock));
    const auto at = find(s, "\x03\x00\x00\x00"s);
    EXPECT_EQ(s.substr(at + 4, 3), "\x18\x02\x1E"s);
  }
  {
    const std::string s = str(vxsim::builtinDescription("bad-state", clock));
    EXPECT_EQ(s[2], 2);                                   // switch of two items
    EXPECT_EQ(s[find(s, "MOMode") - 1], 3);               // choice of three items
  }
  {
    const std::string s = str(vxsim::builtinDescription("no-items", clock));
    EXPECT_EQ(s.substr(find(s, "MOMode") + 6), "\0\x00\x07\x00\x00"s);
  }
  EXPECT_THROW(vxsim::builtinDescription("nonsense", clock), std::invalid_argument);
  EXPECT_EQ(normal.back(), 0);
}

TEST_F(Sim, OnlineControlNeedsGeneration12) {
  auto o = options();
  o.version = vxsim::versionForProfile("g11");
  serve(o);
  Line line(path_);
  line.send("DI\0GP\0"s);
  EXPECT_EQ(line.ask("VE", 8), "1.1.1.0\0"s);
}

TEST_F(Sim, MeasurementMakesTheInstrumentBusyAndAppendsOneRecord) {
  serve();
  Line line(path_);
  // sent in one piece, so the identification is asked while the measurement runs
  EXPECT_EQ(line.ask("RPA\0WH"s, 14), "Verdanix-Busy\0"s);
  line.send("RPB\0"s);  // a second start while busy is ignored
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.memory().size() == 35; }, kPatienceMs));
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  EXPECT_EQ(line.ask("ML", 3), "35\0"s);
  // 2024-05-17 14:30:00, then Fo and Ft with their backgrounds
  EXPECT_EQ(line.ask("MR20:35\0"s, 16), block("\x01\x57\x80\x62\x2E\x03\x0A\xF0\x00\x64\x04\x0C\x1C\x00\xC8"s));
  line.send("OK");
  // the next measurement is stamped with the clock the program set
  line.send("DSTM240101120000\0RP0\0"s);
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.memory().size() == 50; }, kPatienceMs));
  const Bytes mem = sim.memory();
  EXPECT_EQ(str(Bytes(mem.begin() + 35, mem.begin() + 40)), "\x01\x10\x00\x60\x2C"s);
  EXPECT_TRUE(noteSeen("busy: ignored"));
}

// ------------------------------------------------------------------ calibration table and erase

TEST_F(Sim, CalibrationTableOnlyAtGeneration13) {
  const std::string custom = "\x05Rye\0Stem\0N\0Lab\0" "2\0\x01"s + std::string(16, '\x11') + '\0';
  struct Case {
    std::string version;
    std::string table;
    bool answered;
  } cases[] = {
      {"1.3.1.6", "", true},
      {"1.3.1.6", custom, true},
      {"1.2.1.5", "", false},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.version = c.version;
    o.calibrationTable.assign(c.table.begin(), c.table.end());
    vxsim::Simulator s;
    Line line(s.start(o));
    line.send("CT");
    if (!c.answered) {
      EXPECT_EQ(line.ask("VE", 8), c.version + '\0') << c.version;
      continue;
    }
    const std::string expected = c.table.empty() ? str(vxsim::builtinCalibrationTable()) : c.table;
    EXPECT_EQ(line.read(expected.size()), expected) << c.version;
    EXPECT_EQ(line.ask("VE", 8), c.version + '\0');
  }
  // the built-in table: entries of id, five texts, type and four floats, then a zero
  const std::string t = str(vxsim::builtinCalibrationTable());
  std::size_t pos = 0, entries = 0;
  while (pos < t.size() && t[pos] != 0) {
    ++pos;
    for (int i = 0; i < 5; ++i) pos = t.find('\0', pos) + 1;
    pos += 17;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(pos, t.size() - 1);
  EXPECT_EQ(t.substr(pos - 16, 4), "\x00\x00\x20\xC0"s);  // -2.5, least significant byte first
}

TEST_F(Sim, EraseClearsTheMemoryOnlyWhenItAnswersOk) {
  serve();
  sim.injectFault(vxsim::parseFault("ME:reply:text=EW"));
  Line line(path_);
  EXPECT_EQ(line.ask("ME", 2), "EW");
  EXPECT_EQ(line.ask("ML", 3), "20\0"s);
  EXPECT_EQ(line.ask("ME", 2), "OK");
  EXPECT_EQ(line.ask("ML", 2), "0\0"s);
}

// ------------------------------------------------------------------ boot loader

TEST_F(Sim, BootLoaderTakesCountedCheckedPagesAndCommits) {
  serve();
  Line line(path_);
  line.send("RB");
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.mode() == vxsim::Mode::Boot; }, kPatienceMs));
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-Boot\0"s);
  EXPECT_EQ(line.ask(page(0, "early"), 2), "ER");  // nothing before the erase
  EXPECT_EQ(line.ask("PE", 2), "OK");
  const std::string first = "VXFW1.3.1.5\0"s + std::string(244, '\x5A');
  const std::string second(256, '\xA5');
  EXPECT_EQ(line.ask(page(0, first), 2), "OK");
  EXPECT_EQ(line.ask(page(0, second), 2), "ER");     // counter already used
  EXPECT_EQ(line.ask(page(1, second, 1), 2), "ER");  // checksum off by one
  EXPECT_EQ(line.ask(page(1, second), 2), "OK");
  EXPECT_TRUE(sim.firmware().empty());  // nothing counts before the commit
  EXPECT_EQ(line.ask("PC", 2), "OK");
  EXPECT_EQ(str(sim.firmware()), first + second);
  line.send("RN");
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.mode() == vxsim::Mode::Normal; }, kPatienceMs));
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  EXPECT_EQ(line.ask("VE", 8), "1.3.1.5\0"s);  // the new firmware's version
  // boot commands in normal mode fail
  EXPECT_EQ(line.ask("PE", 2), "ER");
  EXPECT_EQ(line.ask("PC", 2), "ER");
}

// "RN" after an erase of the program with nothing committed finds no program to start: the
// boot loader stays.
TEST_F(Sim, RestartWithoutACommitStaysInTheBootLoader) {
  auto o = options();
  o.startInBoot = true;
  o.restartQuietMs = 0;  // the restart drops no input
  serve(o);
  Line line(path_);
  EXPECT_EQ(line.ask("PE", 2), "OK");
  EXPECT_EQ(line.ask(page(0, "new"), 2), "OK");
  sim.injectFault(vxsim::parseFault("PC:reply:text=ER"));
  EXPECT_EQ(line.ask("PC", 2), "ER");
  line.send("RN");
  EXPECT_TRUE(noteSeen("no program committed: the boot loader stays"));
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-Boot\0"s);
  EXPECT_TRUE(sim.firmware().empty());
}

TEST_F(Sim, PageCounterWrapsAfter256Pages) {
  auto o = options();
  o.startInBoot = true;
  serve(o);
  Line line(path_);
  EXPECT_EQ(line.ask("PE", 2), "OK");
  for (unsigned k = 0; k < 258; ++k) ASSERT_EQ(line.ask(page(k, std::string(1, static_cast<char>(k))), 2), "OK") << k;
  EXPECT_EQ(line.ask(page(3, "x"), 2), "ER");
  EXPECT_EQ(line.ask("PC", 2), "OK");
  EXPECT_EQ(sim.firmware().size(), 258u * 256);
}

TEST_F(Sim, InputDuringARestartIsDropped) {
  auto o = options();
  o.restartQuietMs = 600000;
  serve(o);
  Line line(path_);
  line.send("RB");
  line.send("WH");
  EXPECT_TRUE(noteSeen("restarting: dropped"));
  EXPECT_EQ(sim.mode(), vxsim::Mode::Normal);
}

TEST_F(Sim, IgnoredRestartKeepsNormalMode) {
  serve();
  sim.injectFault(vxsim::parseFault("RB:silence"));
  Line line(path_);
  line.send("RB");
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  EXPECT_EQ(sim.mode(), vxsim::Mode::Normal);
}

TEST_F(Sim, ReenumerationReplacesThePtyUnderTheSameLink) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  auto o = options();
  o.linkPath = dir + "/vxsim0";
  o.reenumerateMs = 50;
  serve(o);
  ASSERT_EQ(linkTarget(o.linkPath), path_);
  {
    Line line(o.linkPath);
    line.send("RB");
    // the old line is hung up when its pty goes away
    pollfd p{line.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
  }
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.ptyGeneration() == 2; }, kPatienceMs));
  EXPECT_EQ(linkTarget(o.linkPath), sim.slavePath());
  Line line(o.linkPath);
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-Boot\0"s);
  sim.stop();
  EXPECT_FALSE(exists(o.linkPath));
  rmdir(dir.c_str());
}

TEST_F(Sim, ASecondStartIsAFreshInstrument) {
  serve();
  {
    Line line(path_);
    line.send("DSLD0\0MR0"s);  // a setting and an unfinished command
    ASSERT_TRUE(sim.waitForCommands(1, kPatienceMs));
    EXPECT_EQ(sim.settings().size(), 1u);
  }
  sim.stop();
  EXPECT_FALSE(sim.running());
  Line line(serve());
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  EXPECT_TRUE(sim.settings().empty());
  EXPECT_EQ(sim.commands(), std::vector<std::string>{"WH"});
}

TEST_F(Sim, LinkOverARegularFileIsRefused) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/notes";
  std::ofstream(file) << "keep me";
  auto o = options();
  o.linkPath = file;
  EXPECT_THROW(sim.start(o), std::runtime_error);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// ------------------------------------------------------------------ line speed

TEST_F(Sim, AnswersOnlyAtItsLineSpeed) {
  for (auto mode : {vxsim::WrongSpeed::Garbage, vxsim::WrongSpeed::Silence}) {
    for (speed_t wrong : {B57600, B9600}) {
      auto o = options();
      o.onlySpeed = 19200;
      o.wrongSpeed = mode;
      vxsim::Simulator s;
      Line line(s.start(o), wrong);
      line.send("WH");
      if (mode == vxsim::WrongSpeed::Garbage) {
        // "WH" may arrive in one read or in two, each answered with its own garbage.
        ASSERT_TRUE(s.waitFor([](const vxsim::Simulator& x) {
          std::size_t seen = 0;
          for (const auto& e : x.transcript()) seen += e.command.size();
          return seen >= 2;
        }, kPatienceMs));
        std::size_t garbage = 0;
        for (const auto& e : s.transcript())
          if (e.note.find("garbage") != std::string::npos) garbage += e.reply.size();
        EXPECT_GE(garbage, 4u);
        const std::string g = line.read(garbage);
        EXPECT_EQ(g.size(), garbage);
        EXPECT_TRUE(noZero(g));
      } else {
        // The transcript also notes the line's opening: wait for the ignored command itself.
        EXPECT_TRUE(s.waitFor([](const vxsim::Simulator& x) {
          for (const auto& e : x.transcript())
            if (e.note.find("ignored") != std::string::npos) return true;
          return false;
        }, kPatienceMs));
      }
      line.setSpeed(B19200);
      EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
    }
  }
}

TEST_F(Sim, PacedRepliesArriveWhole) {
  auto o = options();
  o.pace = true;
  serve(o);
  Line line(path_, B57600);
  const std::string got = line.ask("MR0:64\0"s, 65);
  const Bytes image = fixtureImage();
  std::string expected(image.begin(), image.end());
  expected.resize(64, '\xFF');
  EXPECT_EQ(got, block(expected));
}

// Paced, the line costs its time both ways: 200 bytes of junk and "WH" take 202 character
// times to arrive, the 14-byte answer 14 more (9600 baud: 1.04 ms each).
TEST_F(Sim, PacingHoldsBothDirections) {
  auto o = options();
  o.pace = true;
  serve(o);
  Line line(path_, B9600);
  const auto began = std::chrono::steady_clock::now();
  line.send(std::string(200, 'x') + "WH");
  EXPECT_EQ(line.readText(), "Verdanix-0001\0"s);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::microseconds(216 * 1041));
}

// A slow instrument waits before each reply; through a USB adapter the reply comes in packets
// of 62 bytes, and the short rest when the adapter's latency timer runs out.
TEST_F(Sim, TurnaroundAndAdapterPackets) {
  auto o = options();
  o.pace = true;
  o.turnaroundMs = 100;
  o.adapterLatencyMs = 400;
  serve(o);
  Line line(path_, B57600);
  const auto began = std::chrono::steady_clock::now();
  line.send("MR0:99\0"s);
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  char buf[200];
  ssize_t first = ::read(line.fd(), buf, sizeof buf);
  EXPECT_EQ(first, 62);  // one packet; the other 38 bytes wait for the timer
  EXPECT_EQ(line.read(38).size(), 38u);
}

// ------------------------------------------------------------------ injected failures

struct Exchange {
  std::string command;
  std::string reply;  // exact bytes
  int extraNonZero = 0;
};

struct FaultCase {
  const char* name;
  const char* fault;
  std::vector<Exchange> exchanges;
};

TEST_F(Sim, InjectedFaultsShapeTheReplies) {
  const std::string b0 = block("\xF0\xF7\xFE\x05"s);  // MR0:4
  const std::string b4 = block("\x0C\x13\x1A\x21"s);  // MR4:8
  auto off = [](std::string b, int d) {
    b.back() = static_cast<char>(b.back() + d);
    return b;
  };
  const std::string mr0 = "MR0:4\0"s, mr4 = "MR4:8\0"s;
  const FaultCase cases[] = {
      {"checksum twice", "MR:checksum:count=2", {{mr0, off(b0, 1)}, {mr0, off(b0, 1)}, {mr0, b0}}},
      {"checksum minus", "MR:checksum:value=-1", {{mr0, off(b0, -1)}, {mr0, b0}}},
      {"checksum after skip", "MR:checksum:skip=1", {{mr0, b0}, {mr0, off(b0, 1)}, {mr0, b0}}},
      {"checksum at an address", "MR:checksum:address=4", {{mr0, b0}, {mr4, off(b4, 1)}, {mr4, b4}}},
      {"checksum for ever", "MR:checksum:count=-1", {{mr0, off(b0, 1)}, {mr0, off(b0, 1)}, {mr4, off(b4, 1)}}},
      {"checksum withheld", "MR:nosum", {{mr0, b0.substr(0, 4)}, {mr0, b0}}},
      {"short block", "MR:cut:after=2", {{mr0, b0.substr(0, 2)}, {mr0, b0}}},
      {"gap inside a block", "MR:gap:after=2,ms=30", {{mr0, b0}}},
      {"late first byte", "WH:late:ms=30", {{"WH", "Verdanix-0001\0"s}}},
      {"stall mid-text", "VE:gap:after=3,ms=30", {{"VE", "1.3.1.6\0"s}}},
      {"extra bytes", "MR:extra:value=3", {{mr0, b0, 3}, {mr0, b0}}},
      {"unknown model", "WH:reply:text=Foo-12", {{"WH", "Foo-12\0"s}, {"WH", "Verdanix-0001\0"s}}},
      {"changing reply", "WH:reply:skip=1,text=Verdanix-0002",
       {{"WH", "Verdanix-0001\0"s}, {"WH", "Verdanix-0002\0"s}, {"WH", "Verdanix-0001\0"s}}},
      {"negative last address", "ML:reply:text=-5", {{"ML", "-5\0"s}}},
      {"huge last address", "ML:reply:text=99999999999", {{"ML", "99999999999\0"s}}},
      {"silent version", "VE:silence", {{"VE", ""}, {"WH", "Verdanix-0001\0"s}}},
      {"busy period", "WH:busy:ms=600000", {{"WH", "Verdanix-Busy\0"s}, {"WH", "Verdanix-Busy\0"s}}},
      {"erase refused", "ME:reply:text=ER", {{"ME", "ER"}, {"ML", "20\0"s}}},
      {"any command", "*:silence:count=2", {{"WH", ""}, {"VE", ""}, {"ML", "20\0"s}}},
      {"copy on the idle line", "MR:copy", {{mr0, b0 + b0}, {mr4, b4}}},
      // the acknowledgement after a block is no request: the copy waits for the next one
      {"copy after the next request", "MR:copy:at=next", {{mr0, b0}, {"OK", ""}, {mr4, b0 + b4}}},
      {"status twice", "ME:copy:ms=5", {{"ME", "OKOK"}}},
      {"stray byte", "MR:stray:value=0", {{mr0, "\0"s + b0}, {mr0, b0}}},
      {"late checksum", "MR:sumpause:ms=30", {{mr0, b0}}},
      {"trickling reply", "MR:trickle:ms=5", {{mr0, b0}}},
      {"swapped bytes keep the sum", "MR:swap", {{mr0, block("\xF7\xF0\xFE\x05"s)}, {mr0, b0}}},
      // +d and -d on two data bytes: the same checksum as the clean block
      {"two bytes that keep the sum", "MR:keepsum", {{mr0, block("\xF1\xF6\xFE\x05"s)}, {mr0, b0}}},
      {"two bytes that keep the sum, later", "MR:keepsum:value=5,after=2", {{mr0, block("\xF0\xF7\x03\x00"s)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxsim::Simulator s;
    auto o = options();
    s.injectFault(vxsim::parseFault(c.fault));
    Line line(s.start(o));
    for (const auto& x : c.exchanges) {
      EXPECT_EQ(line.ask(x.command, x.reply.size()), x.reply) << x.command;
      if (x.extraNonZero) {
        const std::string extra = line.read(static_cast<std::size_t>(x.extraNonZero));
        EXPECT_EQ(extra.size(), static_cast<std::size_t>(x.extraNonZero));
        EXPECT_TRUE(noZero(extra));
      }
    }
    // nothing else is on the line: the next reply comes first
    EXPECT_EQ(line.ask("MS", 5), "4096\0"s);
  }
}

TEST_F(Sim, RandomFaultsCountOnlyWhenTheyApply) {
  auto o = options();
  o.seed = 7;
  serve(o);
  sim.injectFault(vxsim::parseFault("MR:checksum:count=3,p=0.5"));
  Line line(path_);
  const std::string good = block("\xF0\xF7\xFE\x05"s);
  int bad = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string got = line.ask("MR0:4\0"s, 5);
    ASSERT_EQ(got.size(), 5u);
    if (got != good) ++bad;
    line.send("OK");
  }
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::Checksum), 3);
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::Cut), 0);
}

// The keepsum fault changes exactly two data bytes of a block, by +d and -d, so its checksum
// still holds; it takes the usual keys.
TEST_F(Sim, KeepSumFaultChangesTwoDataBytesAndKeepsTheSum) {
  const Bytes image = fixtureImage();
  std::string data(image.begin(), image.end());
  data.resize(64, '\xFF');
  const std::string clean = block(data);  // MR0:64
  struct Case {
    const char* fault;
    int request;   // the request it applies to (0-based), the others come clean
    std::size_t at;  // the first of the two bytes
    int d;
  } cases[] = {
      {"MR:keepsum", 0, 0, 1},
      {"MR:keepsum:value=-3,after=5", 0, 5, -3},
      {"MR:keepsum:value=200,after=30,skip=1", 1, 30, 200},
      {"MR:keepsum:after=1000", 0, 62, 1},  // past the end: the last two data bytes
      {"MR:keepsum:address=40,value=9", 0, 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    vxsim::Simulator s;
    s.injectFault(vxsim::parseFault(c.fault));
    Line line(s.start(options()));
    for (int i = 0; i < 3; ++i) {
      const std::string got = line.ask("MR0:64\0"s, clean.size());
      line.send("OK");
      ASSERT_EQ(got.size(), clean.size());
      std::vector<std::size_t> changed;
      for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != clean[k]) changed.push_back(k);
      if (i != c.request) {
        EXPECT_TRUE(changed.empty()) << "request " << i;
        continue;
      }
      EXPECT_EQ(changed, (std::vector<std::size_t>{c.at, c.at + 1}));
      EXPECT_EQ(static_cast<std::uint8_t>(got[c.at] - clean[c.at]), static_cast<std::uint8_t>(c.d));
      EXPECT_EQ(static_cast<std::uint8_t>(clean[c.at + 1] - got[c.at + 1]), static_cast<std::uint8_t>(c.d));
      unsigned sum = 0;
      for (unsigned char b : got) sum += b;
      EXPECT_EQ(sum % 256, 0u);  // the checksum holds
    }
    EXPECT_EQ(s.faultsApplied("MR", Fault::Kind::KeepSum), 1);
    EXPECT_EQ(s.faultsApplied("MR", Fault::Kind::Swap), 0);
  }
}

TEST_F(Sim, CalibrationTableCutAfterTheVersionText) {
  serve();
  sim.injectFault(vxsim::parseFault("CT:ct-cut"));
  Line line(path_);
  const std::string cut = "\x01Wheat\0Leaf\0N\0Verdanix\0" "1.0\0"s;
  EXPECT_EQ(line.ask("CT", cut.size()), cut);
  EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s);
}

TEST_F(Sim, EndlessStreamStopsAtTheNextCommand) {
  serve();
  sim.injectFault(vxsim::parseFault("WH:endless"));
  Line line(path_);
  const std::string flood = line.ask("WH", 5000);
  EXPECT_EQ(flood.size(), 5000u);
  EXPECT_TRUE(noZero(flood));
  line.send("VE");
  // what was in flight comes first; the first zero byte ends the version text
  const std::string rest = line.readText();
  ASSERT_GE(rest.size(), 8u);
  EXPECT_EQ(rest.substr(rest.size() - 8), "1.3.1.6\0"s);
}

TEST_F(Sim, PageFaultsLeaveTheCounterWhereItWas) {
  auto o = options();
  o.startInBoot = true;
  serve(o);
  sim.injectFault(vxsim::parseFault("PW:reply:count=2,text=ER"));
  sim.injectFault(vxsim::parseFault("PW:reply:skip=3,text=EW"));
  Line line(path_);
  EXPECT_EQ(line.ask("PE", 2), "OK");
  EXPECT_EQ(line.ask(page(0, "a"), 2), "ER");
  EXPECT_EQ(line.ask(page(0, "a"), 2), "ER");
  EXPECT_EQ(line.ask(page(0, "a"), 2), "OK");
  EXPECT_EQ(line.ask(page(1, "b"), 2), "EW");
  EXPECT_EQ(line.ask(page(1, "b"), 2), "OK");
  EXPECT_EQ(line.ask("PC", 2), "OK");
  EXPECT_EQ(sim.firmware().size(), 512u);
  EXPECT_EQ(sim.firmware()[256], 'b');
}

TEST_F(Sim, HangUpClosesTheLineMidBlock) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  auto o = options();
  o.linkPath = dir + "/vxsim0";
  serve(o);
  sim.injectFault(vxsim::parseFault("MR:hangup:after=5,address=4"));
  Line line(o.linkPath);
  EXPECT_EQ(line.ask("MR0:4\0"s, 5), block("\xF0\xF7\xFE\x05"s));
  line.send("OK");
  EXPECT_EQ(line.ask("MR4:16\0"s, 5).size(), 5u);
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  char c;
  EXPECT_LE(read(line.fd(), &c, 1), 0);
  EXPECT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.hungUp(); }, kPatienceMs));
  EXPECT_FALSE(exists(o.linkPath));  // a stale link could lead to someone else's pty
  sim.stop();
  rmdir(dir.c_str());
}

TEST_F(Sim, HungUpInstrumentCanComeBack) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  auto o = options();
  o.linkPath = dir + "/vxsim0";
  serve(o);
  sim.injectFault(vxsim::parseFault("WH:hangup:ms=50"));
  {
    Line line(o.linkPath);
    line.send("WH");
    pollfd p{line.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
  }
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.ptyGeneration() == 2 && !s.hungUp(); },
                          kPatienceMs));
  Line line(o.linkPath);
  EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
  sim.stop();
  rmdir(dir.c_str());
}

// ------------------------------------------------------------------ fault options

TEST(FaultSpec, ParsesCommandKindAndOptions) {
  const Fault f = vxsim::parseFault("MR:checksum:address=256,count=3,skip=1,value=-2,p=0.25");
  EXPECT_EQ(f.command, "MR");
  EXPECT_EQ(f.kind, Fault::Kind::Checksum);
  EXPECT_EQ(f.address, 256);
  EXPECT_EQ(f.count, 3);
  EXPECT_EQ(f.skip, 1);
  EXPECT_EQ(f.value, -2);
  EXPECT_DOUBLE_EQ(f.probability, 0.25);
  // text= takes the rest, commas and colons included
  const Fault r = vxsim::parseFault("WH:reply:count=2,text=A,b:c");
  EXPECT_EQ(r.text, "A,b:c");
  EXPECT_EQ(r.count, 2);
  const Fault c = vxsim::parseFault("MR:copy:at=next,ms=20");
  EXPECT_EQ(c.kind, Fault::Kind::Copy);
  EXPECT_TRUE(c.atNext);
  EXPECT_FALSE(vxsim::parseFault("MR:copy:at=reply").atNext);
  EXPECT_EQ(vxsim::parseFault("MR:stray:value=0").value, 0);
  const Fault g = vxsim::parseFault("*:gap:after=10,ms=600");
  EXPECT_EQ(g.command, "*");
  EXPECT_EQ(g.after, 10);
  EXPECT_EQ(g.ms, 600);
  const Fault k = vxsim::parseFault("MR:keepsum:value=-3,after=7,address=512,p=0.5");
  EXPECT_EQ(k.kind, Fault::Kind::KeepSum);
  EXPECT_EQ(k.value, -3);
  EXPECT_EQ(k.after, 7);
  EXPECT_EQ(k.address, 512);
  EXPECT_EQ(vxsim::parseFault("MR:keepsum").value, 1);
  for (const char* bad : {"MR", "MRX:checksum", "MR:wobble", "MR:checksum:count", "MR:cut:after=x",
                          "MR:cut:after=-1", "MR:cut:colour=1", "MR:cut:after=1x", "MR:copy:at=later",
                          "MR:keepsum:value=0", "MR:keepsum:value=256", "MR:keepsum:value=-512"})
    EXPECT_THROW(vxsim::parseFault(bad), std::invalid_argument) << bad;
}

TEST(NoiseSpec, ParsesPeriodBurstAndModel) {
  using M = vxsim::NoiseModel;
  const struct {
    const char* text;
    int period, burst;
    M model;
    int spotMs;
  } good[] = {
      {"400:30", 400, 30, M::Every, 3},        {"400:30:every", 400, 30, M::Every, 3},
      {"400:30:spot=7", 400, 30, M::Spot, 7},  {"200:20:spot", 200, 20, M::Spot, 3},
      {"1000:100:random", 1000, 100, M::Random, 3}, {"10:10:keepsum", 10, 10, M::KeepSum, 3},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    vxsim::Options o;
    vxsim::parseNoise(g.text, o);
    EXPECT_EQ(o.noisePeriodMs, g.period);
    EXPECT_EQ(o.noiseBurstMs, g.burst);
    EXPECT_EQ(o.noiseModel, g.model);
    EXPECT_EQ(o.noiseSpotMs, g.spotMs);
    EXPECT_FALSE(o.noiseCommands);
  }
  for (const char* bad : {"400", "400:0", "30:400", "x:30", "400:-3", "400:30:", "400:30:wobble",
                          "400:30:spot=0", "400:30:spot=x", "400:30:spot=-1", "400:30:every:1"})
    EXPECT_THROW({ vxsim::Options o; vxsim::parseNoise(bad, o); }, std::invalid_argument) << bad;
}

// ------------------------------------------------------------------ the line's noise

// A noisy line: every byte that crosses the line in a burst arrives as another byte, and
// nothing else changes. With bursts of 5 ms every 20 ms and 17-byte replies (3 ms at 57600
// baud), some replies come clean, some are hit, and a hit is one stretch of a reply.
TEST_F(Sim, LineNoiseGarblesWhatCrossesTheLineInABurst) {
  const Bytes image = fixtureImage();
  std::string clean(image.begin(), image.begin() + 16);
  clean = block(clean);
  struct Case {
    const char* name;
    int periodMs, burstMs;
    bool always;  // the burst fills the period
  } cases[] = {{"bursts now and then", 20, 5, false}, {"noise all the time", 10, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxsim::Simulator s;
    auto o = options();
    o.pace = true;
    o.noisePeriodMs = c.periodMs;
    o.noiseBurstMs = c.burstMs;
    Line line(s.start(o), B57600);
    int exact = 0, hit = 0;
    long garbled = 0;
    for (int i = 0; i < 60; ++i) {
      const std::string got = line.ask("MR0:16\0"s, clean.size());
      ASSERT_EQ(got.size(), clean.size()) << "request " << i;  // garbled, never lost or added
      std::vector<std::size_t> damaged;
      for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != clean[k]) damaged.push_back(k);
      garbled += static_cast<long>(damaged.size());
      if (damaged.empty()) {
        ++exact;
        continue;
      }
      ++hit;
      if (c.always) {
        EXPECT_EQ(damaged.size(), clean.size()) << "request " << i;
      }
      // one burst: the damaged bytes are one stretch of the reply
      EXPECT_EQ(damaged.back() - damaged.front() + 1, damaged.size()) << "request " << i;
    }
    if (c.always) {
      EXPECT_EQ(exact, 0);
    } else {
      EXPECT_GT(exact, 0);
      EXPECT_GT(hit, 0);
    }
    // the noise fired, and what it garbled is all that changed
    EXPECT_EQ(s.noiseBytes(), garbled);
    EXPECT_GT(s.noiseBursts(), 0);
    bool noted = false;
    for (const auto& e : s.transcript()) noted = noted || e.note.find("noise: burst") == 0;
    EXPECT_TRUE(noted);
  }
}

std::size_t changedBytes(const std::string& got, const std::string& clean) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < got.size() && k < clean.size(); ++k) n += got[k] != clean[k];
  return n;
}

unsigned sum8(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char b : bytes) sum += b;
  return sum % 256;
}

// Each noise model does to the bytes of a burst what it says. Each case asks one block
// `repeats` times and judges the replies against the clean block; in every case the counters
// tell exactly the bytes that changed.
TEST_F(Sim, NoiseModelsChangeTheBytesAsTheySay) {
  using M = vxsim::NoiseModel;
  struct Replies {
    std::vector<std::string> got;
    std::string clean;
    long changed = 0, bytes = 0;
  };
  struct Case {
    const char* name;
    M model;
    int periodMs, burstMs, spotMs;
    bool pace;
    long blockEnd;  // "MR0:blockEnd"
    int repeats;
    std::function<void(const Replies&, const vxsim::Simulator&)> check;
  };
  const Case cases[] = {
      {"every: no byte in a burst keeps its value", M::Every, 10, 10, 3, false, 4096, 2,
       [](const Replies& r, const vxsim::Simulator&) { EXPECT_EQ(r.changed, r.bytes); }},
      {"random: each byte is replaced by a random one, which may be the same", M::Random, 10, 10, 3, false, 4096, 2,
       [](const Replies& r, const vxsim::Simulator&) {
         EXPECT_GT(r.bytes - r.changed, 0);            // about 1 in 256 kept its value
         EXPECT_LT(r.bytes - r.changed, r.bytes / 50);
         std::set<char> values;
         for (const auto& g : r.got) values.insert(g.begin(), g.end());
         EXPECT_GE(values.size(), 250u);  // whatever the block held (about 20 values)
       }},
      {"spot: one byte in each 3 ms of a burst", M::Spot, 12, 12, 3, true, 1024, 1,
       [](const Replies& r, const vxsim::Simulator& s) {
         // 1025 bytes take 178 ms of line time: about 59 spots of 3 ms
         EXPECT_LE(r.changed, 4L * s.noiseBursts());  // never more than one a spot
         EXPECT_GE(r.changed, s.noiseBursts());
         EXPECT_GE(r.changed, 20);
         EXPECT_LE(r.changed, r.bytes / 10);  // the rest pass
       }},
      {"spot: bursts now and then", M::Spot, 20, 5, 2, true, 16, 60,
       [](const Replies& r, const vxsim::Simulator& s) {
         EXPECT_GT(s.noiseBursts(), 0);
         EXPECT_LE(r.changed, 3L * s.noiseBursts());  // 5 ms: at most 3 spots of 2 ms
         EXPECT_GE(r.changed, s.noiseBursts());
         int exact = 0;
         for (const auto& g : r.got) exact += g == r.clean;
         EXPECT_GT(exact, 0);
       }},
      {"keepsum: bursts now and then keep every reply's sum", M::KeepSum, 20, 5, 3, true, 16, 60,
       [](const Replies& r, const vxsim::Simulator& s) {
         int hit = 0;
         for (const auto& g : r.got) {
           EXPECT_EQ(sum8(g), 0u);                      // the checksum holds
           EXPECT_EQ(changedBytes(g, r.clean) % 2, 0u);  // the changes come in pairs
           hit += g != r.clean;
         }
         EXPECT_GT(hit, 0);
         EXPECT_LT(hit, 60);
         EXPECT_GT(s.noiseBursts(), 0);
       }},
      {"keepsum: noise all the time pairs the bytes, the last one has no partner", M::KeepSum, 10, 10, 3, false,
       16, 5, [](const Replies& r, const vxsim::Simulator&) {
         for (const auto& g : r.got) {
           EXPECT_EQ(sum8(g), 0u);
           for (std::size_t k = 0; k < 16; ++k) EXPECT_NE(g[k], r.clean[k]) << k;
           EXPECT_EQ(g[16], r.clean[16]);
           for (std::size_t k = 0; k < 16; k += 2)  // +d, then -d
             EXPECT_EQ(static_cast<std::uint8_t>(g[k] - r.clean[k]), static_cast<std::uint8_t>(r.clean[k + 1] - g[k + 1]));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxsim::Simulator s;
    auto o = options();
    o.pace = c.pace;
    o.noisePeriodMs = c.periodMs;
    o.noiseBurstMs = c.burstMs;
    o.noiseModel = c.model;
    o.noiseSpotMs = c.spotMs;
    Line line(s.start(o), B57600);
    const Bytes image = fixtureImage();
    std::string data(image.begin(), image.end());
    data.resize(static_cast<std::size_t>(c.blockEnd), '\xFF');
    Replies r;
    r.clean = block(data.substr(0, static_cast<std::size_t>(c.blockEnd)));
    const std::string request = "MR0:" + std::to_string(c.blockEnd) + '\0';
    for (int i = 0; i < c.repeats; ++i) {
      r.got.push_back(line.ask(request, r.clean.size()));
      ASSERT_EQ(r.got.back().size(), r.clean.size()) << "request " << i;  // never lost or added
      r.changed += static_cast<long>(changedBytes(r.got.back(), r.clean));
      r.bytes += static_cast<long>(r.clean.size());
    }
    EXPECT_EQ(s.noiseBytes(), r.changed);
    EXPECT_EQ(s.noiseCommandBytes(), 0);  // what the program sends is not touched
    c.check(r, s);
  }
}

// Reads what comes until the line was quiet for `quietMs`.
std::string drain(Line& line, int quietMs) {
  std::string out;
  for (;;) {
    pollfd p{line.fd(), POLLIN, 0};
    if (poll(&p, 1, quietMs) != 1 || !(p.revents & POLLIN)) return out;
    char buf[4096];
    const ssize_t got = ::read(line.fd(), buf, sizeof buf);
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// With noiseCommands a burst changes what the program sends as well; the instrument parses
// what it got. One byte a minute, the first: "WH" comes as an unknown pair and is dropped, and
// "VE" after it is answered (its reply's first byte is the reply side's one).
TEST_F(Sim, CommandNoiseMakesAnUnknownPairThatIsDropped) {
  auto o = options();
  o.noisePeriodMs = o.noiseBurstMs = o.noiseSpotMs = 60000;
  o.noiseModel = vxsim::NoiseModel::Spot;
  o.noiseCommands = true;
  serve(o);
  Line line(path_);
  line.send("WH");
  ASSERT_TRUE(noteSeen("unknown command: dropped"));
  const std::string version = line.ask("VE", 8);
  ASSERT_EQ(version.size(), 8u);
  EXPECT_NE(version[0], '1');
  EXPECT_EQ(version.substr(1), ".3.1.6\0"s);
  EXPECT_EQ(line.ask("VE", 8), "1.3.1.6\0"s);
  const auto cmds = sim.commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].size(), 1u);  // the garbled "W"
  EXPECT_NE(cmds[0], "W");
  EXPECT_EQ(cmds[1], "H");        // dropped once "VE" came behind it
  EXPECT_EQ(cmds[2], "VE");
  EXPECT_EQ(sim.noiseCommandBytes(), 1);
  EXPECT_EQ(sim.noiseCommandBursts(), 1);
  EXPECT_EQ(str(sim.programBytes()), "WHVEVE");
  sim.clearProgramBytes();
  EXPECT_TRUE(sim.programBytes().empty());
  EXPECT_EQ(sim.noiseBytes(), 1);
  EXPECT_TRUE(noteSeen("noise: burst 0 garbles the command"));
  EXPECT_TRUE(noteSeen("noise: burst 0 garbles the reply"));
}

// On a paced line the program's bytes are garbled by their own line time: what the
// instrument took in differs from what was sent where the noise changed it, and nowhere else.
TEST_F(Sim, CommandNoiseGarblesWhatThePacedProgramSends) {
  using M = vxsim::NoiseModel;
  const struct {
    const char* name;
    M model;
  } cases[] = {{"every", M::Every}, {"spot", M::Spot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxsim::Simulator s;
    auto o = options();
    o.pace = true;
    o.noisePeriodMs = 23;
    o.noiseBurstMs = 7;
    o.noiseModel = c.model;
    o.noiseSpotMs = 1;
    o.noiseCommands = true;
    Line line(s.start(o), B57600);
    std::string sent;
    for (int i = 0; i < 30; ++i) {
      const std::string request = "MR0:16\0"s;
      line.send(request);
      sent += request;
      drain(line, 8 + (i * 7) % 13);  // requests at changing phases of the bursts
    }
    std::string taken;  // what it took in: commands, and what it dropped
    int asSent = 0;
    for (const auto& cmd : s.commands()) {
      taken += cmd;
      asSent += cmd == "MR0:16\0"s;
    }
    EXPECT_EQ(str(s.programBytes()), sent);  // as the program sent it
    ASSERT_LE(taken.size(), sent.size());
    const long differ = static_cast<long>(changedBytes(taken, sent));
    const long waiting = static_cast<long>(sent.size() - taken.size());  // not yet framed
    EXPECT_GT(differ, 0);
    EXPECT_LE(differ, s.noiseCommandBytes());
    EXPECT_LE(s.noiseCommandBytes(), differ + waiting);
    EXPECT_GT(s.noiseCommandBursts(), 0);
    EXPECT_GT(asSent, 0);
    bool noted = false;
    for (const auto& e : s.transcript()) noted = noted || e.note.find("garbles the command") != std::string::npos;
    EXPECT_TRUE(noted);
  }
}

// ------------------------------------------------------------------ transcript

TEST_F(Sim, TranscriptRecordsEveryCommandWithTimeStamps) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  auto o = options();
  o.transcriptPath = dir + "/transcript.txt";
  serve(o);
  sim.injectFault(vxsim::parseFault("ML:reply:text=7"));
  {
    Line line(path_);
    EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
    EXPECT_EQ(line.ask("MR0:1\0"s, 2).size(), 2u);
    line.send("OK");
    EXPECT_EQ(line.ask("ML", 2), "7\0"s);
  }
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.lineCloses() == 1; }, kPatienceMs));
  const auto t = sim.transcript();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].note, "line opened");
  EXPECT_EQ(t[2].command, "MR0:1\0"s);
  EXPECT_EQ(str(t[2].reply), block("\xF0"));
  EXPECT_EQ(t[4].note, "fault reply");
  EXPECT_EQ(t[4].speed, 19200);
  EXPECT_EQ(t[5].note, "line closed");
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_LE(t[i - 1].seconds, t[i].seconds);
    EXPECT_LE(t[i - 1].wallMs, t[i].wallMs);
  }
  sim.stop();
  std::ifstream in(o.transcriptPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("[line opened]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" @19200 WH -> Verdanix-0001\\x00"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" MR0:1\\x00 -> \\xF0\\x10"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("[fault reply]"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[0].find("20"), 0u);  // ISO date first
  unlink(o.transcriptPath.c_str());
  rmdir(dir.c_str());
}

// ------------------------------------------------------------------ the command

class Command : public ::testing::Test {
 protected:
  // Starts vxsim with `args`, its stdout on a pipe.
  pid_t spawn(const std::vector<std::string>& args) { return spawn(VX_BINARY_DIR "/vxsim", args, environ); }
  pid_t spawn(const std::string& program, const std::vector<std::string>& args, char** env) {
    int p[2];
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
    return pid;
  }
  std::string readLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, kPatienceMs) != 1 || read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void TearDown() override {
    if (out_ >= 0) close(out_);
  }
  int out_ = -1;
};

TEST_F(Command, ServesTheDemoInTheForegroundUntilKilled) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::string link = dir + "/vxsim0";
  const pid_t pid = spawn({"--link", link, "--demo", "--speed", "19200"});
  ASSERT_GT(pid, 0);
  const std::string banner = readLine();
  EXPECT_NE(banner.find("as " + link), std::string::npos) << banner;
  {
    const auto demo = vxsamples::demoImage().image;
    const std::string length = std::to_string(demo.size()) + '\0';
    Line line(link);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.ask("WH", 14), "Verdanix-0001\0"s);
    EXPECT_EQ(line.ask("ML", length.size()), length);
    EXPECT_EQ(line.ask("MR0:8\0"s, 9), block(std::string(demo.begin(), demo.begin() + 8)));
    line.send("OK");
    const auto table = vxsamples::calibrationTableReply();
    EXPECT_EQ(line.ask("CT", table.size()), std::string(table.begin(), table.end()));
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(exists(link));
  rmdir(dir.c_str());
}

TEST_F(Command, RefusesBadOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--speed"}, {"--record-format", "9"}, {"--fault", "MR:wobble"},
        {"--version-profile", "g99"}, {"--image", "/nonexistent/image.bin"}, {"--frobnicate"},
        {"--noise", "400"}, {"--noise", "400:0"}, {"--noise", "30:400"}, {"--noise", "400:30:wobble"},
        {"--noise", "400:30:spot=0"}, {"--noise-commands"}}) {
    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 2) << args[0];
    close(out_);
    out_ = -1;
  }
}

// tools/run-demo starts "vxsim --link PATH --demo" in the background, waits for the link,
// runs the program with VERDANIX_PORTS set to it and kills the simulator afterwards.
TEST_F(Command, RunDemoServesTheProgramThroughTheLink) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::string build = dir + "/build", runtime = dir + "/run", reply = dir + "/reply";
  ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(symlink(VX_BINARY_DIR "/vxsim", (build + "/vxsim").c_str()), 0);
  // a stand-in for the program: asks who is on the port and keeps the answer
  const std::string program = build + "/Verdanix";
  std::ofstream(program) << "#!/bin/sh\n"
                            "exec 3<>\"$VERDANIX_PORTS\" || exit 3\n"
                            "printf WH >&3\n"
                            "for a; do out=$a; done\n"  // the reply file is the last argument
                            "timeout 20 head -c 13 <&3 > \"$out\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  std::vector<std::string> envText{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                   "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime};
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = spawn(VX_SOURCE_DIR "/tools/run-demo", {build, reply}, env.data());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitExit(pid), 0);
  std::ifstream in(reply);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "Verdanix-0001");
  rmdir(runtime.c_str());  // fails when the demo left its folder behind
  EXPECT_FALSE(exists(runtime));
  unlink(reply.c_str());
  unlink(program.c_str());
  unlink((build + "/vxsim").c_str());
  rmdir(build.c_str());
  rmdir(dir.c_str());
}

}  // namespace
