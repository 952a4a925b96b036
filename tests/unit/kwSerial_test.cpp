#include "link/kwSerial.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "CapturedLog.h"
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "vxPty.h"

using verdanix::TSerial;

namespace {
const char* kLine57600 = "baud=57600 parity=N data=8 stop=1";
const char* kLine19200 = "baud=19200 parity=N data=8 stop=1";
}  // namespace

TEST(LineSetting, ReadsTheKeyFormAndTheShortForm) {
  struct Case {
    const char* text;
    bool ok;
    int baud;
    char parity;
    int data, stop;
  } cases[] = {
      {"baud=57600 parity=N data=8 stop=1", true, 57600, 'N', 8, 1},
      {"BAUD=9600 PARITY=e DATA=7 STOP=2", true, 9600, 'E', 7, 2},
      {"baud=19200", true, 19200, 'N', 8, 1},
      {"19200,n,8,1", true, 19200, 'N', 8, 1},
      {"baud=12345 parity=N data=8 stop=1", false, 0, 0, 0, 0},
      {"baud=9600 parity=X", false, 0, 0, 0, 0},
      {"baud=9600 data=9", false, 0, 0, 0, 0},
      {"baud=9600 stop=3", false, 0, 0, 0, 0},
      {"baud=9600 speed=fast", false, 0, 0, 0, 0},
      {"baud=", false, 0, 0, 0, 0},
      {"baud=-9600", false, 0, 0, 0, 0},
      {"nonsense", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    verdanix::TLineSetting s;
    EXPECT_EQ(verdanix::parseLineSetting(c.text, s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s.baud, c.baud) << c.text;
      EXPECT_EQ(s.parity, c.parity) << c.text;
      EXPECT_EQ(s.data, c.data) << c.text;
      EXPECT_EQ(s.stop, c.stop) << c.text;
    }
  }
}

TEST(PortDevicePath, ComNamesOpenTheirSerialNode) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},       {"\\\\.\\COM3", "/dev/ttyS2"}, {"com256", "/dev/ttyS255"},
      {"COM0", "COM0"},             {"COM257", "COM257"},          {"COM01", "COM01"},
      {"COMX", "COMX"},             {"LPT1", "LPT1"},              {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdanix::portDevicePath(c.name), c.path) << c.name;
}

TEST(SerialOpen, FailuresLeaveThePortClosedAndLogOnlyOpenErrors) {
  vxtest::LogCapture log;
  TSerial port;
  EXPECT_FALSE(port.reopen());  // nothing was opened yet
  EXPECT_FALSE(port.open("/dev/nonexistent-port", kLine57600));
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(log.count("TSerial::open(/dev/nonexistent-port) -> Error: 2\n"), 1u);

  vxtest::Pty pty;
  EXPECT_FALSE(port.open(pty.path(), "baud=12345 parity=N data=8 stop=1"));
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(log.count("TSerial::open("), 1u);
  EXPECT_TRUE(port.path().empty());
  EXPECT_FALSE(port.reopen());

  // A plain file is not a port.
  EXPECT_FALSE(port.open("/proc/self/status", kLine57600));
  EXPECT_FALSE(port.isOpen());
}

TEST(SerialOpen, AppliesTheLineSettingAndReopensWithIt) {
  vxtest::Pty pty;
  TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine19200));
  EXPECT_EQ(pty.baud(), 19200);
  EXPECT_EQ(port.path(), pty.path());
  EXPECT_EQ(port.lineSetting(), kLine19200);
  ASSERT_TRUE(port.open(pty.path(), kLine57600));  // closes the old handle first
  EXPECT_EQ(pty.baud(), 57600);
  port.close();
  port.close();  // the second close does nothing
  EXPECT_FALSE(port.isOpen());
  ASSERT_TRUE(port.reopen());
  EXPECT_EQ(pty.baud(), 57600);
  // A failed second open leaves the port closed but keeps what reopen uses.
  EXPECT_FALSE(port.open("/dev/nonexistent-port", kLine19200));
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.path(), pty.path());
}

// A USB adapter's driver is asked for its low-latency mode when the port opens; a port whose
// driver refuses (a pseudo-terminal) opens and works as before.
TEST(SerialOpen, AsksTheDriverForLowLatencyAndLivesWithARefusal) {
  struct Seen {
    std::vector<unsigned long> requests;
    int flagsSet = -1;
    bool refuse = false;
  };
  static Seen seen;
  seen = {};
  verdanix::TSerialIoctl previous = verdanix::serialIoctl;
  verdanix::serialIoctl = [](int, unsigned long request, void* argument) -> int {
    seen.requests.push_back(request);
    auto* info = static_cast<serial_struct*>(argument);
    if (request == TIOCGSERIAL) {
      *info = serial_struct{};
      info->flags = 0x10;  // some other flag the driver keeps
      return 0;
    }
    if (request == TIOCSSERIAL) {
      seen.flagsSet = info->flags;
      return seen.refuse ? -1 : 0;
    }
    return -1;
  };
  vxtest::Pty pty;
  TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  EXPECT_EQ(seen.requests, (std::vector<unsigned long>{TIOCGSERIAL, TIOCSSERIAL}));
  EXPECT_EQ(seen.flagsSet, 0x10 | ASYNC_LOW_LATENCY);
  port.close();
  seen = {};
  seen.refuse = true;
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  EXPECT_EQ(port.send("WH", 2), 2);
  EXPECT_EQ(pty.readExactly(2), "WH");
  port.close();
  verdanix::serialIoctl = previous;
  // The real driver of a pseudo-terminal refuses the request; the port still works.
  EXPECT_FALSE(verdanix::setLowLatency(pty.slave()));
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  pty.write("OK");
  char reply[2];
  EXPECT_EQ(port.receive(reply, 2), 2);
}

TEST(SerialOpen, ThePortIsExclusive) {
  vxtest::Pty pty;
  vxtest::LogCapture log;
  TSerial first, second;
  ASSERT_TRUE(first.open(pty.path(), kLine57600));
  EXPECT_FALSE(second.open(pty.path(), kLine57600));
  EXPECT_NE(second.lastError().find("in use"), std::string::npos) << second.lastError();
  EXPECT_TRUE(log.contains("TSerial::open(" + pty.path() + ") -> Error: "));
  first.close();
  EXPECT_TRUE(second.open(pty.path(), kLine57600));
}

TEST(SerialOpen, LackOfPermissionNamesTheGroup) {
  std::string tmplText = vxtest::tempPattern("vxport");
  char* tmpl = tmplText.data();
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string text = verdanix::describeOpenError(tmpl, EACCES);
  EXPECT_NE(text.find(tmpl), std::string::npos);
  EXPECT_NE(text.find("member of the group \""), std::string::npos) << text;
  if (::geteuid() != 0) {  // root opens anything
    ::chmod(tmpl, 0);
    vxtest::LogCapture log;
    TSerial port;
    EXPECT_FALSE(port.open(tmpl, kLine57600));
    EXPECT_NE(port.lastError().find("member of the group"), std::string::npos);
    EXPECT_TRUE(log.contains("member of the group"));
  }
  ::unlink(tmpl);
}

TEST(SerialIo, ClosedPortGivesMinusOneWithoutThrowing) {
  TSerial port;
  char buf[4];
  EXPECT_EQ(port.send("WH", 2), -1);
  EXPECT_EQ(port.receive(buf, 1), -1);
  EXPECT_EQ(port.inQueue(), -1);
  port.purge();
  port.close();
  verdanix::TSerialIO io;
  EXPECT_EQ(io.size(), 0);
  EXPECT_THROW(io.read(buf, 1), kw::Exception);
  EXPECT_THROW(io.write(buf, 1), kw::Exception);
}

TEST(SerialIo, BytesTravelBothWaysAndTheQueueCountsThem) {
  vxtest::Pty pty;
  TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  EXPECT_EQ(port.send("MR0:256\0", 8), 8);
  EXPECT_EQ(pty.readExactly(8), std::string("MR0:256\0", 8));

  pty.write(std::string("abc\0def", 7));
  ASSERT_TRUE(port.waitInput(2000));
  // The queue fills as the bytes arrive; wait until all seven are there.
  while (port.inQueue() < 7) ASSERT_TRUE(port.waitInput(2000));
  EXPECT_EQ(port.inQueue(), 7);
  char buf[16] = {};
  EXPECT_EQ(port.receive(buf, 7), 7);  // returns as soon as the count is in
  EXPECT_EQ(std::string(buf, 7), std::string("abc\0def", 7));
  EXPECT_EQ(port.inQueue(), 0);

  // Purge drops what waits.
  pty.write("xyz");
  while (port.inQueue() < 3) ASSERT_TRUE(port.waitInput(2000));
  port.purge();
  EXPECT_EQ(port.inQueue(), 0);
}

TEST(SerialIo, ACommandSentRightBeforeTheCloseStillLeavesTheLine) {
  // A restart command is the last thing sent before the port closes: the close must not drop
  // it on its way to the far end. A pseudo-terminal hands the bytes on a little after the
  // write, so a close that flushed the output would lose some of them now and then; many
  // rounds make that show.
  vxtest::Pty pty;
  for (int round = 0; round < 200; ++round) {
    TSerial port;
    ASSERT_TRUE(port.open(pty.path(), kLine57600)) << round;
    ASSERT_EQ(port.send("RB", 2), 2) << round;
    port.close();
    ASSERT_EQ(pty.readExactly(2), "RB") << round;
  }
}

TEST(SerialIo, ReceiveEndsAfterTheGapOrTheTotalTime) {
  vxtest::Pty pty;
  TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  char buf[64];
  // Fewer bytes than asked for: the gap after the last byte ends the receive with what came.
  pty.write("12345");
  EXPECT_EQ(port.receive(buf, 64), 5);
  // Bytes that come in two runs with a short pause join into one receive.
  std::thread later([&] {
    pty.write("ab");
    ::usleep(100 * 1000);  // the far end pauses inside a block
    pty.write("cd");
  });
  EXPECT_EQ(port.receive(buf, 4), 4);
  later.join();
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Nothing at all: the one-byte receive gives 0 once its total time has run out.
  EXPECT_EQ(port.receive(buf, 1), 0);
}

TEST(SerialIo, AHungUpLineFailsAtOnce) {
  vxtest::Pty pty;
  TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine57600));
  pty.hangUp();
  EXPECT_EQ(port.inQueue(), -1);
  char buf[4];
  EXPECT_EQ(port.receive(buf, 4), -1);
  EXPECT_FALSE(port.waitInput(5000));
}

TEST(SerialLock, TheUserLockIsReentrantAndLogged) {
  vxtest::LogCapture log;
  TSerial port;
  port.lock();
  port.lock();
  port.ulock();
  port.ulock();
  bool taken = false;
  std::thread other([&] {  // released as often as taken: another thread gets it
    port.lock();
    taken = true;
    port.ulock();
  });
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(log.count("TSerial.lock\n"), 3u);
  EXPECT_EQ(log.count("TSerial.ulock\n"), 3u);
}
